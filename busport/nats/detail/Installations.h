// Installations: what NatsDispatcher::install() replaced, for every
// dispatcher it installed, process-wide.
//
// Internal to busport::nats. A dispatcher being destroyed puts back what it
// replaced when it is still the installed one, and hands what it replaced to
// any dispatcher that remembers it as replaced, so that no destructor puts
// back a dispatcher already destroyed: two installed one after the other may
// be destroyed in the order they were made (as a std::vector destroys them),
// or in any other.
//
// Ownership: plain pointers only; the record owns no dispatcher. Threads:
// any; one mutex guards the record. The record is made at its first use and
// never destroyed, so that nothing runs at load or unload.
#ifndef BUSPORT_NATS_DETAIL_INSTALLATIONS_H
#define BUSPORT_NATS_DETAIL_INSTALLATIONS_H

#include <utility>
#include <vector>

#include "busport/ThreadSafety.h"
#include "busport/detail/Mutex.h"

class MessageDispatcher;

namespace busport {
namespace detail {

class Installations {
public:
    static Installations& processWide();

    Installations() = default;
    Installations(const Installations&) = delete;
    Installations& operator=(const Installations&) = delete;

    // Installs `dispatcher` (MessageDispatcher::setInstance) and remembers
    // what it replaced; installing it again while it is installed changes
    // nothing. Throws std::bad_alloc, and then installs nothing.
    void install(MessageDispatcher& dispatcher) BUSPORT_EXCLUDES(mutex_);
    // For a dispatcher about to be destroyed: puts back what it replaced
    // (the built-in hub when install() never ran on it) if it is the
    // installed one, hands that to any dispatcher that remembers it as
    // replaced, and forgets it.
    void forget(const MessageDispatcher& dispatcher) noexcept BUSPORT_EXCLUDES(mutex_);

private:
    Mutex mutex_;
    // (installed, what it replaced; null for the built-in hub)
    std::vector<std::pair<const MessageDispatcher*, MessageDispatcher*>> replaced_ BUSPORT_GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_INSTALLATIONS_H
