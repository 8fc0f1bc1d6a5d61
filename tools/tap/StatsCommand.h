// StatsCommand: `busport-tap stats [--wait 500ms]`, which asks every
// NatsDispatcher on the account for its statistics, waits for the answers,
// prints one row per dispatcher (sorted by name, then server) and exits:
// 0 when at least one answered, 1 when none did.
//
// The question is an empty message on the statistics subject
// (busport::detail::kStatisticsSubject) with an inbox of the tap's own
// connection as its reply subject; every dispatcher that answers statistics
// replies there. An answer that cannot be decoded is counted on standard
// error and left out.
//
// Ownership: registers itself on the tap's command line and must outlive its
// parse. Thread safety: the main thread's.
#ifndef BUSPORT_TOOLS_TAP_STATSCOMMAND_H
#define BUSPORT_TOOLS_TAP_STATSCOMMAND_H

#include <string>
#include <vector>

#include "busport/nats/detail/StatisticsExchange.h"
#include "tools/tap/ConnectionFlags.h"

namespace busport_tap {

class StatsCommand {
public:
    StatsCommand(CLI::App& tap, int& exitStatus);

    // The table of `answers`, in their order, with a header line; every
    // line ends in a newline.
    static std::string table(const std::vector<busport::detail::StatisticsAnswer>& answers);

private:
    int run();

    ConnectionFlags connection_;
    std::string wait_ = "500ms";
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_STATSCOMMAND_H
