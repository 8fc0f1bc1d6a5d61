/*
 * Registers the subcommand with a callback that stores the result of run() as the exit status.
 * run() gives 0 once the publish is accepted, 1 for a bad message or a refused publish, and
 * kConnectionFailed without a connection.
 */
#include "tools/tap/PubCommand.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "busport/interfaces/LocalMessage.h"

namespace busport_tap {

PubCommand::PubCommand(CLI::App& tap, int& exitStatus) {
    CLI::App* const command = tap.add_subcommand("pub", "Publish one message");
    message_.addTo(*command);
    connection_.addTo(*command);
    command->callback([this, &exitStatus] { exitStatus = run(); });
}

int PubCommand::run() {
    // Built before connecting, so a bad status code is reported without touching the network.
    const boost::shared_ptr<LocalMessage> message = message_.make();
    if (!message) {
        return 1;
    }
    const std::unique_ptr<NatsDispatcher> dispatcher = connection_.connectDispatcher("busport-tap pub");
    if (!dispatcher) {
        return kConnectionFailed;
    }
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
