/*
 * Keeps the replaced dispatchers as a linked chain of pairs: install() adds or updates a pair as
 * it swaps the process-wide instance, and forget() cuts one out and relinks the rest around it.
 * Both hold the mutex across the swap and the list change.
 */
#include "busport/nats/detail/Installations.h"

#include "busport/interfaces/MessageDispatcher.h"

namespace busport {
namespace detail {

Installations& Installations::processWide() {
    static Installations* const made = new Installations();
    return *made;
}

void Installations::install(MessageDispatcher& dispatcher) {
    const MutexLock lock(mutex_);
    auto entry = replaced_.begin();
    while (entry != replaced_.end() && entry->first != &dispatcher) {
        ++entry;
    }
    if (entry == replaced_.end()) {
        // Room first, so that nothing can fail once it is installed.
        replaced_.reserve(replaced_.size() + 1);
        entry = replaced_.emplace(replaced_.end(), &dispatcher, nullptr);
    }
    MessageDispatcher* const previous = MessageDispatcher::setInstance(&dispatcher);
    // Reinstalling the current dispatcher returns itself; storing that would have forget() put
    // back the very object being destroyed.
    if (previous != &dispatcher) {
        entry->second = previous;
    }
}

void Installations::forget(const MessageDispatcher& dispatcher) noexcept {
    const MutexLock lock(mutex_);
    // Null (the built-in hub) when install() has not run on it.
    MessageDispatcher* replaced = nullptr;
    for (auto entry = replaced_.begin(); entry != replaced_.end(); ++entry) {
        if (entry->first == &dispatcher) {
            replaced = entry->second;
            replaced_.erase(entry);
            break;
        }
    }
    if (MessageDispatcher::getInstance() == &dispatcher) {
        MessageDispatcher::setInstance(replaced);
    }
    for (auto& entry : replaced_) {
        if (entry.second == &dispatcher) {
            // After installing A, B, then A again, each remembers the other; forgetting A must
            // leave B with null, not with itself.
            entry.second = entry.first == replaced ? nullptr : replaced;
        }
    }
}

}  // namespace detail
}  // namespace busport
