// ShutdownCommand: `busport-tap shutdown`, which announces "AgentShutdown"
// on the agent event topic through a NatsDispatcher of its own: every
// request waiting for its reply, in every process on the account, ends.
//
// Ownership: registers itself on the tap's command line and must outlive its
// parse. Thread safety: the main thread's.
#ifndef BUSPORT_TOOLS_TAP_SHUTDOWNCOMMAND_H
#define BUSPORT_TOOLS_TAP_SHUTDOWNCOMMAND_H

#include "tools/tap/ConnectionFlags.h"

namespace busport_tap {

class ShutdownCommand {
public:
    ShutdownCommand(CLI::App& tap, int& exitStatus);

private:
    int run();

    ConnectionFlags connection_;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_SHUTDOWNCOMMAND_H
