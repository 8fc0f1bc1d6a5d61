// PubCommand: `busport-tap pub TOPIC TYPE [--status CODE TEXT]`, which
// publishes one message through a NatsDispatcher of its own, as a host's
// component would, and exits.
//
// Ownership: registers itself on the tap's command line and must outlive its
// parse. Thread safety: the main thread's.
#ifndef BUSPORT_TOOLS_TAP_PUBCOMMAND_H
#define BUSPORT_TOOLS_TAP_PUBCOMMAND_H

#include "tools/tap/ConnectionFlags.h"
#include "tools/tap/OutgoingMessage.h"

namespace busport_tap {

class PubCommand {
public:
    PubCommand(CLI::App& tap, int& exitStatus);

private:
    int run();

    ConnectionFlags connection_;
    OutgoingMessage message_;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_PUBCOMMAND_H
