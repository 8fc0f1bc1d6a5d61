// The other process of the NATS benchmarks (bench/NatsBench.cpp), which
// starts it: busport_bench_nats_peer URL
//
// It answers, until SIGINT, three kinds of request, each the way its own
// library is meant to be used:
//   - busport: a sink on "bench://responder" behind a NatsDispatcher, which
//     publishes a reply to each request's reply topic;
//   - the C client: a subscription on "bench.raw" on a connection of its
//     own that sends every publish at once (the option the client
//     recommends for a replier), answering with natsConnection_Publish to
//     each request's reply subject; and the same on "bench.raw.buffered" on
//     a connection with the client's default settings, whose publishes wait
//     for its flusher (about a millisecond);
//   - ZeroMQ (when compiled in): a REP socket on a free tcp port of
//     127.0.0.1, echoing each request.
// It prints "zmq <endpoint>" (or "zmq none"), then "ready".
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <nats/nats.h>
#include <pthread.h>

#ifdef BUSPORT_BENCH_HAVE_ZMQ
#include <zmq.hpp>
#endif

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/NatsDispatcher.h"

namespace {

using MessagePtr = boost::shared_ptr<LocalMessage>;

// Replies to every request on the busport topic, from the delivery thread.
class Responder : public IMessageSink {
public:
    explicit Responder(MessageDispatcher& dispatcher) : dispatcher_(dispatcher) {
        dispatcher_.subscribe(this, "bench://responder");
    }
    ~Responder() override {
        dispatcher_.unsubscribe(this, "");
        unsubscribeOnDestroy = false;
    }
    void receiveMessage(MessagePtr request) override {
        CommonMessageProperties properties;
        properties.targetTopic = request->getReplyTopic();
        properties.messageType = "StatusReply";
        properties.suppliedId = request->getProperties().suppliedId;
        dispatcher_.publish(boost::make_shared<LocalMessage>(properties));
    }

private:
    MessageDispatcher& dispatcher_;
};

void answerRaw(natsConnection* connection, natsSubscription* /*subscription*/, natsMsg* message, void* /*closure*/) {
    if (natsMsg_GetReply(message) != nullptr) {
        natsConnection_Publish(connection, natsMsg_GetReply(message), natsMsg_GetData(message),
                               natsMsg_GetDataLength(message));
    }
    natsMsg_Destroy(message);
}

// A responder of the C client's own, on a connection of its own.
class RawResponder {
public:
    RawResponder(const char* url, const char* subject, bool sendAtOnce) {
        if (natsOptions_Create(&options_) != NATS_OK || natsOptions_SetURL(options_, url) != NATS_OK ||
            natsOptions_SetSendAsap(options_, sendAtOnce) != NATS_OK ||
            natsConnection_Connect(&connection_, options_) != NATS_OK ||
            natsConnection_Subscribe(&subscription_, connection_, subject, &answerRaw, nullptr) != NATS_OK ||
            natsConnection_Flush(connection_) != NATS_OK) {
            throw std::runtime_error(std::string("the raw responder on ") + subject + " cannot start");
        }
    }
    ~RawResponder() {
        natsSubscription_Unsubscribe(subscription_);
        natsSubscription_Destroy(subscription_);
        natsConnection_Destroy(connection_);
        natsOptions_Destroy(options_);
    }
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;

private:
    natsOptions* options_ = nullptr;
    natsConnection* connection_ = nullptr;
    natsSubscription* subscription_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s nats://HOST:PORT\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        NatsOptions options;
        options.servers.push_back(argv[1]);
        options.name = "busport bench peer";
        NatsDispatcher dispatcher(options);
        Responder responder(dispatcher);

        RawResponder immediate(argv[1], "bench.raw", true);
        RawResponder buffered(argv[1], "bench.raw.buffered", false);

#ifdef BUSPORT_BENCH_HAVE_ZMQ
        zmq::context_t context;
        zmq::socket_t reply(context, zmq::socket_type::rep);
        reply.set(zmq::sockopt::linger, 0);
        reply.bind("tcp://127.0.0.1:*");
        const std::string endpoint = reply.get(zmq::sockopt::last_endpoint);
        std::thread echo([&reply] {
            try {
                for (;;) {
                    zmq::message_t request;
                    if (!reply.recv(request)) {
                        continue;
                    }
                    reply.send(request, zmq::send_flags::none);
                }
            } catch (const zmq::error_t&) {
                // The context was shut down: the peer is stopping.
            }
        });
        std::printf("zmq %s\n", endpoint.c_str());
#else
        std::printf("zmq none\n");
#endif
        std::printf("ready\n");
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);

#ifdef BUSPORT_BENCH_HAVE_ZMQ
        context.shutdown();
        echo.join();
#endif
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "busport_bench_nats_peer: %s\n", error.what());
        return 1;
    }
}
