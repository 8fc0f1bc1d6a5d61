// Where the hub's code reaches one of the fixed points of its test seam
// (platform/dispatcher/HubTestHooks.h): one atomic load when no hook is
// installed, a call of the hook when one is.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: reach may be called from any thread, at any time.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_HUB_PROBE_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_HUB_PROBE_H

#include <atomic>

#include "platform/dispatcher/HubTestHooks.h"

class IMessageSink;

namespace busport {
namespace detail {

// The hook that setHubTestHook installed, or null.
inline std::atomic<HubTestHook> installedTestHook{nullptr};

inline void reach(HubPoint point, const IMessageSink* sink) {
    if (const HubTestHook hook = installedTestHook.load(std::memory_order_acquire)) {
        hook(point, sink);
    }
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_HUB_PROBE_H
