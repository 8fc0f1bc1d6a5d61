// A client of the installed busport::nats: its payload codecs know
// "StatusReport", and a dispatcher that cannot connect throws
// std::runtime_error across the library boundary. Exits non-zero, with a
// line on standard error, when either goes wrong.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "busport/nats/NatsDispatcher.h"

int main() {
    const PayloadCodecRegistry codecs;
    if (codecs.find("StatusReport") == nullptr) {
        std::fprintf(stderr, "busport nats consumer: no codec for StatusReport\n");
        return 1;
    }
    NatsOptions options;
    // Port 1 on loopback: nothing listens there, so the connect is refused.
    options.servers.push_back("nats://127.0.0.1:1");
    options.connectTimeoutMilliseconds = 500;
    try {
        NatsDispatcher dispatcher(options);
        std::fprintf(stderr, "busport nats consumer: connected where no server runs\n");
        return 1;
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).find("cannot connect") == std::string::npos) {
            std::fprintf(stderr, "busport nats consumer: unexpected error: %s\n", error.what());
            return 1;
        }
    }
    std::printf("busport nats consumer: codecs known, refused connection reported\n");
    return 0;
}
