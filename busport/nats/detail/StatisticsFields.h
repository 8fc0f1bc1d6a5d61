// StatisticsFields: the fields of NatsStatistics as a table, for the code
// that writes or reads all of them by name (the statistics answer, the
// Prometheus text), so that a field added to the record is added once here.
//
// Internal to busport::nats. Thread safety: constant data.
#ifndef BUSPORT_NATS_DETAIL_STATISTICSFIELDS_H
#define BUSPORT_NATS_DETAIL_STATISTICSFIELDS_H

#include <cstdint>

#include "busport/nats/NatsStatistics.h"

namespace busport {
namespace detail {

struct StatisticsField {
    const char* name;    // the member's name, the key in an answer
    const char* metric;  // the Prometheus name, without busport_nats_ and _total
    bool counter;        // a counter (only grows), else a gauge
    const char* help;    // one line for "# HELP"
    std::uint64_t NatsStatistics::*member;
};

inline constexpr StatisticsField kStatisticsFields[] = {
    {"published", "published", true, "Messages sent to NATS.", &NatsStatistics::published},
    {"publishRefused", "publish_refused", true, "Publishes refused by a codec, the size limit or the connection.",
     &NatsStatistics::publishRefused},
    {"received", "received", true, "Messages from other processes handed to local sinks.", &NatsStatistics::received},
    {"dropped", "dropped", true, "Messages from other processes dropped as bad input.", &NatsStatistics::dropped},
    {"reconnects", "reconnects", true, "Reconnects of the dispatcher's connections.", &NatsStatistics::reconnects},
    {"bytesOut", "bytes_out", true, "Bytes of the messages sent to NATS.", &NatsStatistics::bytesOut},
    {"bytesIn", "bytes_in", true, "Bytes of the messages received from NATS.", &NatsStatistics::bytesIn},
    {"subscriptions", "subscriptions", false, "NATS subscriptions held now.", &NatsStatistics::subscriptions},
    {"replyRoutes", "reply_routes", false, "Reply topics of other processes' requests remembered now.",
     &NatsStatistics::replyRoutes},
    {"requestsWaiting", "requests_waiting", false, "Requests of this process waiting for a reply now.",
     &NatsStatistics::requestsWaiting},
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_STATISTICSFIELDS_H
