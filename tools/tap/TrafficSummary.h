// TrafficSummary: how many messages `busport-tap sub` showed, per topic and
// type, printed as a table when it stops. Malformed messages count under
// "(malformed)" with their subject in place of a type.
//
// Thread safety: none of its own; used on the tap's main thread.
#ifndef BUSPORT_TOOLS_TAP_TRAFFICSUMMARY_H
#define BUSPORT_TOOLS_TAP_TRAFFICSUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tools/tap/TrafficReader.h"

namespace busport_tap {

class TrafficSummary {
public:
    void count(const SeenMessage& seen);

    // The table, one row per topic and type in byte order, then the total;
    // every line ends in a newline.
    std::string table() const;

private:
    std::map<std::pair<std::string, std::string>, std::uint64_t> counts_;
    std::uint64_t total_ = 0;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_TRAFFICSUMMARY_H
