/*
 * Picks a hot topic's stripe from the calling thread's number.
 */
#include "platform/dispatcher/detail/HotTopic.h"

#include "busport/detail/EpochDomain.h"

namespace busport {
namespace detail {

// With 16 stripes, threads numbered 3 and 19 share stripe 3.
std::uint32_t stripeOfThisThread() { return numberOfThisThread() % HotTopic::kStripes; }

}  // namespace detail
}  // namespace busport
