// SubCommand: `busport-tap sub [PATTERN...]`, which prints every message on
// the busport topics that match the patterns (see TopicPatterns), requests'
// replies among them, until Ctrl-C or --count messages, then a summary per
// topic and type.
//
// It subscribes its own connection to the subjects of every topic and of
// every reply inbox, so it sees what travels between processes: a message
// that stays in its process (one without a codec, say) is not seen.
//
// Ownership: registers itself on the tap's command line and must outlive its
// parse. Thread safety: the main thread's.
#ifndef BUSPORT_TOOLS_TAP_SUBCOMMAND_H
#define BUSPORT_TOOLS_TAP_SUBCOMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tap/ConnectionFlags.h"

namespace busport_tap {

class SubCommand {
public:
    // Adds the subcommand to `tap`; when it runs, its exit status goes to
    // `exitStatus`.
    SubCommand(CLI::App& tap, int& exitStatus);

private:
    int run();

    ConnectionFlags connection_;
    std::vector<std::string> patterns_;
    bool json_ = false;
    std::uint64_t count_ = 0;  // 0: no limit
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_SUBCOMMAND_H
