// busport-tap: watch and drive busport traffic over NATS, in busport's own
// terms (topics, types, identifiers, decoded payloads). `busport-tap --help`
// and `busport-tap SUBCOMMAND --help` say how.
#include <CLI/CLI.hpp>

#include "tools/tap/PubCommand.h"
#include "tools/tap/ReqCommand.h"
#include "tools/tap/ShutdownCommand.h"
#include "tools/tap/StatsCommand.h"
#include "tools/tap/SubCommand.h"

int main(int argc, char** argv) {
    CLI::App tap("busport-tap: watch and drive busport traffic over NATS", "busport-tap");
    tap.require_subcommand(1);
    int exitStatus = 0;
    const busport_tap::SubCommand sub(tap, exitStatus);
    const busport_tap::PubCommand pub(tap, exitStatus);
    const busport_tap::ReqCommand req(tap, exitStatus);
    const busport_tap::ShutdownCommand shutdown(tap, exitStatus);
    const busport_tap::StatsCommand stats(tap, exitStatus);
    CLI11_PARSE(tap, argc, argv);
    return exitStatus;
}
