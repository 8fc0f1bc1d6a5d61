/*
 * Publishes a single message that has a topic, type and sender but neither payload nor reply
 * topic, since no answer is expected. The subcommand's callback stores the result of run() as the
 * exit status: 0 when the publish was accepted, 1 when refused, kConnectionFailed without a
 * connection.
 */
#include "tools/tap/ShutdownCommand.h"

#include <cstdio>

#include <CLI/CLI.hpp>
#include <boost/make_shared.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/request/RequestTopics.h"

namespace busport_tap {

ShutdownCommand::ShutdownCommand(CLI::App& tap, int& exitStatus) {
    CLI::App* const command =
        tap.add_subcommand("shutdown", "Announce AgentShutdown: every waiting request on the account ends");
    connection_.addTo(*command);
    command->callback([this, &exitStatus] { exitStatus = run(); });
}

int ShutdownCommand::run() {
    const std::unique_ptr<NatsDispatcher> dispatcher = connection_.connectDispatcher("busport-tap shutdown");
    if (!dispatcher) {
        return kConnectionFailed;
    }
    CommonMessageProperties properties;
    properties.targetTopic = RequestTopics::AGENT_EVENT_TOPIC;
    properties.messageType = RequestTopics::AGENT_SHUTDOWN;
    properties.senderName = "busport-tap";
    const int result = dispatcher->publish(boost::make_shared<LocalMessage>(std::move(properties)));
    if (result != 0) {
        std::fprintf(stderr, "busport-tap: the publish was refused (%d)\n", result);
        return 1;
    }
    // Success means only that the dispatcher accepted the message, not that a waiting process has
    // seen it.
    return 0;
}

}  // namespace busport_tap
