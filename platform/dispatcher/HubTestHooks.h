// A test seam of the built-in hub: one function, called at fixed points of
// publish, subscribe and unsubscribe, with which a test holds a thread inside
// the few instructions between two of them (a publisher that copied a topic's
// subscribers but has not yet counted itself into the delivery, an
// unsubscriber about to wait for a sink's deliveries), or counts the steps
// that the hub's searches take. Without a hook installed, which is the
// default, each point costs one atomic load.
//
// Not part of any interface a client relies on: only the hub's own tests
// include it, and it is not installed. Nor is it exported: it belongs to the
// hub's static library, and reaches the hubs made from that library in the
// same binary (a test's busport::detail::Hub, through tests/support/SeamHub.h),
// not those of the shared library.
//
// Thread safety: setHubTestHook may be called at any time; a hook runs on the
// thread that reaches the point and must bear being called from many threads
// at once.
#ifndef BUSPORT_PLATFORM_DISPATCHER_HUBTESTHOOKS_H
#define BUSPORT_PLATFORM_DISPATCHER_HUBTESTHOOKS_H

#include <cstdint>

class IMessageSink;

namespace busport {
namespace detail {

enum class HubPoint {
    // publish, for each subscriber of its copied list: before the delivery
    // is counted in, after it is counted in (whether or not it then reaches
    // the sink), and after it is counted out again.
    BeforeCountingIn,
    AfterCountingIn,
    AfterCountingOut,
    // unsubscribe(sink, ""): about to wait for the sink's deliveries in
    // flight, and done waiting (or, inside a delivery to that sink, done not
    // waiting), before it lets go of what it waited for. When nothing of the
    // sink was in flight it has let go already, and reaches both at once.
    UnsubscribeWaits,
    UnsubscribeDrained,
    // publish to a hot topic: after it copied one of the topic's stripes,
    // reached for every stripe ever joined, in index order, then for those
    // joined for the first time meanwhile, while the stripes copied so far
    // are still locked. Stripes never joined are not copied. The sink is
    // null.
    StripeCopied,
    // subscribe to a hot topic: the stripe that the sink joins is locked by
    // another thread, and the subscribe is about to wait for it.
    StripeTaken,
    // One step of a search in the hub's bookkeeping: a topic compared with
    // one the hub holds, one of a sink's topics looked at, or a topic list's
    // entry looked at, to find the entry of a sink that leaves by its join
    // sequence, or when the list drops the entries of sinks that left. The
    // sink is the one concerned, or null. Counting these tells how the
    // hub's work grows.
    Probe,
};

using HubTestHook = void (*)(HubPoint point, const IMessageSink* sink);

// Installs `hook` (null removes it) and returns the one installed before.
HubTestHook setHubTestHook(HubTestHook hook);

// A hot topic's subscribers join per-thread stripes, this many, copied by a
// publish in index order (those ever joined).
constexpr std::uint32_t kHubStripes = 16;

// The stripe, from 0 to kHubStripes - 1, in which the calling thread joins
// hot topics (of every hub made from the same copy of the hub's units),
// given to it now if it has none yet: threads take the stripes in turn, in
// the order in which they first ask or join.
std::uint32_t hubStripeOfThisThread();

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_HUBTESTHOOKS_H
