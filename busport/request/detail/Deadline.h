// The deadline of a timed wait for a response.
//
// Internal to the library. A timeout of N whole seconds ends N seconds after
// `now`; the microseconds are counted in 64 bits, so every 32-bit timeout is
// exact and none overflows.
#ifndef BUSPORT_REQUEST_DETAIL_DEADLINE_H
#define BUSPORT_REQUEST_DETAIL_DEADLINE_H

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace busport {
namespace detail {

inline boost::posix_time::ptime responseDeadline(const boost::posix_time::ptime& now, std::int32_t timeoutSeconds) {
    const std::int64_t microseconds = static_cast<std::int64_t>(timeoutSeconds) * 1000000;
    return now + boost::posix_time::microseconds(microseconds);
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_DETAIL_DEADLINE_H
