#include "tools/tap/PubCommand.h"

#include <cstdio>

#include <CLI/CLI.hpp>
#include <boost/make_shared.hpp>

#include "busport/interfaces/LocalMessage.h"

namespace busport_tap {

PubCommand::PubCommand(CLI::App& tap, int& exitStatus) {
    CLI::App* const command = tap.add_subcommand("pub", "Publish one message");
    message_.addTo(*command);
    connection_.addTo(*command);
    command->callback([this, &exitStatus] { exitStatus = run(); });
}

int PubCommand::run() {
    boost::shared_ptr<ISerializable> payload;
    std::string error;
    if (!message_.payload(payload, error)) {
        std::fprintf(stderr, "busport-tap: %s\n", error.c_str());
        return 1;
    }
    const std::unique_ptr<NatsDispatcher> dispatcher = connection_.connectDispatcher("busport-tap pub");
    if (!dispatcher) {
        return kConnectionFailed;
    }
    CommonMessageProperties properties;
    properties.targetTopic = message_.topic();
    properties.messageType = message_.type();
    properties.senderName = "busport-tap";
    const auto message = boost::make_shared<LocalMessage>(std::move(properties));
    message->setPayload(payload);
    const int result = dispatcher->publish(message);
    if (result != 0) {
        std::fprintf(stderr, "busport-tap: the publish was refused (%d)\n", result);
        return 1;
    }
    // Destroying the dispatcher closes its connection, which first writes
    // what the client still buffers.
    return 0;
}

}  // namespace busport_tap
