// ReqCommand: `busport-tap req TOPIC TYPE [--status CODE TEXT] [--timeout
// 2s]`, which sends a request through the library's own request path (a
// NatsDispatcher installed as the process's dispatcher, and
// asyncSendAndWait, which takes a timeout to the millisecond) and prints the
// reply as `sub` does. Exit status 0 with a reply; 1 without one (the time
// ran out, or "AgentShutdown" was announced).
//
// Ownership: registers itself on the tap's command line and must outlive its
// parse. Thread safety: the main thread's.
#ifndef BUSPORT_TOOLS_TAP_REQCOMMAND_H
#define BUSPORT_TOOLS_TAP_REQCOMMAND_H

#include <string>

#include "tools/tap/ConnectionFlags.h"
#include "tools/tap/OutgoingMessage.h"

namespace busport_tap {

class ReqCommand {
public:
    ReqCommand(CLI::App& tap, int& exitStatus);

private:
    int run();

    ConnectionFlags connection_;
    OutgoingMessage message_;
    std::string timeout_ = "2s";
    bool json_ = false;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_REQCOMMAND_H
