// The deadline of a timed wait for a response, and the clock it is read from.
//
// Internal to the library. A timeout of N whole seconds ends N seconds after
// `now`; the microseconds are counted in 64 bits, so every 32-bit timeout is
// exact and none overflows.
//
// Thread safety: both functions may be called from any thread at any time.
#ifndef BUSPORT_REQUEST_DETAIL_DEADLINE_H
#define BUSPORT_REQUEST_DETAIL_DEADLINE_H

#include <chrono>
#include <cstdint>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace busport {
namespace detail {

inline boost::posix_time::ptime responseDeadline(const boost::posix_time::ptime& now, std::int32_t timeoutSeconds) {
    const std::int64_t microseconds = static_cast<std::int64_t>(timeoutSeconds) * 1000000;
    return now + boost::posix_time::microseconds(microseconds);
}

// The current universal time at microsecond resolution: the reading that
// boost::posix_time::microsec_clock::universal_time() gives, from the same
// system clock, without its conversion to a calendar date and back (gmtime_r,
// a third of a same-thread request's clock cost and more). The time is the
// system clock's count since 1970 added to that date's time point.
inline boost::posix_time::ptime universalTimeNow() {
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const std::int64_t sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return epoch + boost::posix_time::microseconds(sinceEpoch);
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_DETAIL_DEADLINE_H
