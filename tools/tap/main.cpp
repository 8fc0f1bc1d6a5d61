// busport-tap: watch and drive busport traffic over NATS, in busport's own
// terms (topics, types, identifiers, decoded payloads). `busport-tap --help`
// and `busport-tap SUBCOMMAND --help` say how.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "tools/tap/PubCommand.h"
#include "tools/tap/ReqCommand.h"
#include "tools/tap/ShutdownCommand.h"
#include "tools/tap/StatsCommand.h"
#include "tools/tap/SubCommand.h"

namespace {

// Each subcommand registers itself on the command line when it is made, and
// the one named runs inside the parse, setting the exit status.
struct Subcommands {
    explicit Subcommands(CLI::App& tap)
        : sub(tap, exitStatus),
          pub(tap, exitStatus),
          req(tap, exitStatus),
          shutdown(tap, exitStatus),
          stats(tap, exitStatus) {}

    int exitStatus = 0;
    busport_tap::SubCommand sub;
    busport_tap::PubCommand pub;
    busport_tap::ReqCommand req;
    busport_tap::ShutdownCommand shutdown;
    busport_tap::StatsCommand stats;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        CLI::App tap("busport-tap: watch and drive busport traffic over NATS", "busport-tap");
        tap.require_subcommand(1);
        Subcommands subcommands(tap);
        CLI11_PARSE(tap, argc, argv);
        return subcommands.exitStatus;
    } catch (const std::exception& error) {
        // The client refusing a setting, say: one line, not an abort.
        std::fprintf(stderr, "busport-tap: %s\n", error.what());
        return 1;
    }
}
