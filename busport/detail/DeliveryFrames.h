// The deliveries running on a thread, innermost first, as a list of frames
// that live on the delivering stack.
//
// Internal to the library. The hub keeps such a list, to tell whether a call
// made from inside a callback concerns a sink that this very thread is
// delivering to: it then does not wait for itself. It keeps the list head in
// a thread_local plain pointer, so nothing runs at thread start or exit, and
// pushing a frame allocates nothing.
//
// Thread safety: a list belongs to its thread; nothing here is shared.
#ifndef BUSPORT_DETAIL_DELIVERYFRAMES_H
#define BUSPORT_DETAIL_DELIVERYFRAMES_H

namespace busport {
namespace detail {

// One delivery to or from `subject`, and the delivery it is nested in.
template <typename Subject>
struct DeliveryFrame {
    const Subject* subject;
    const DeliveryFrame* outer;
};

// Whether any frame of the list that starts at `innermost` is for `subject`.
template <typename Subject>
bool isDelivering(const DeliveryFrame<Subject>* innermost, const Subject* subject) noexcept {
    for (const DeliveryFrame<Subject>* frame = innermost; frame != nullptr; frame = frame->outer) {
        if (frame->subject == subject) {
            return true;
        }
    }
    return false;
}

// Puts a frame for `subject` on the list for the scope's lifetime. The
// list head is looked up once, here: in a shared library each look-up of a
// thread_local is a call.
template <typename Subject>
class DeliveryFrameScope {
public:
    DeliveryFrameScope(const DeliveryFrame<Subject>*& innermost, const Subject* subject) noexcept
        : innermost_(innermost), frame_{subject, innermost} {
        innermost_ = &frame_;
    }
    ~DeliveryFrameScope() { innermost_ = frame_.outer; }
    DeliveryFrameScope(const DeliveryFrameScope&) = delete;
    DeliveryFrameScope& operator=(const DeliveryFrameScope&) = delete;

private:
    const DeliveryFrame<Subject>*& innermost_;
    DeliveryFrame<Subject> frame_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_DETAIL_DELIVERYFRAMES_H
