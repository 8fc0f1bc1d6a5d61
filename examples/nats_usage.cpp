#include <iostream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "busport/busport.h"
#include "busport/nats/NatsDispatcher.h"

int main(int argc, char** argv) {
    NatsOptions options;
    options.servers.push_back(argc > 1 ? argv[1] : "nats://127.0.0.1:4222");
    options.name = "greeter";
    try {
        // Connects now, or throws with the client's reason.
        NatsDispatcher nats(options);
        // Every adapter, helper and handler of the process now uses it; its
        // destruction puts the dispatcher it replaced back.
        nats.install();
        {
            // The same adapter as before: it now also reaches every process
            // connected to the server, and they reach it.
            DispatcherBusport busport;
            busport.registerCallback(
                [](boost::shared_ptr<LocalMessage> message) {
                    std::cout << "got " << message->getMessageType() << '\n';
                },
                MessageAddress("app://greeter", "Greeting"));

            CommonMessageProperties greeting;
            greeting.targetTopic = "app://greeter";
            greeting.messageType = "Greeting";
            busport.send(boost::make_shared<LocalMessage>(greeting));
        }
    } catch (const std::runtime_error& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
