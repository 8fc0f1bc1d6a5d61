// SinkSlot: storage in which one sink after another is made, so that every
// new sink has its predecessor's address for certain, as the allocator often
// arranges for heap sinks and always for a sink on the stack in a loop.
// Not thread-safe: one thread makes and destroys the sinks of a slot.
#ifndef BUSPORT_TESTS_SUPPORT_SINKSLOT_H
#define BUSPORT_TESTS_SUPPORT_SINKSLOT_H

#include <new>
#include <type_traits>
#include <utility>

namespace busport_test {

template <typename Sink>
class SinkSlot {
public:
    SinkSlot() = default;
    SinkSlot(const SinkSlot&) = delete;
    SinkSlot& operator=(const SinkSlot&) = delete;
    ~SinkSlot() { destroy(); }

    // Destroys the current sink, if any, and makes a new one in its place.
    template <typename... Arguments>
    Sink* make(Arguments&&... arguments) {
        destroy();
        current_ = new (&storage_) Sink(std::forward<Arguments>(arguments)...);
        return current_;
    }
    void destroy() {
        if (current_ != nullptr) {
            current_->~Sink();
            current_ = nullptr;
        }
    }

private:
    std::aligned_storage_t<sizeof(Sink), alignof(Sink)> storage_;
    Sink* current_ = nullptr;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_SINKSLOT_H
