#include "busport/nats/detail/PublishBuffers.h"

#include "busport/nats/detail/NatsSubjects.h"

#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#endif

namespace busport {
namespace detail {

const std::string& PublishBuffers::subjectFor(const std::string& topic) {
    if (subject_.empty() || topic_ != topic) {
        subject_ = subjectForTopic(topic);
        topic_ = topic;
    }
    return subject_;
}

void PublishBuffers::trimWire() {
    if (wire.capacity() > kKeptBytes) {
        std::string().swap(wire);
    }
}

#ifdef _WIN32
namespace {

void NTAPI freeBuffers(void* buffers) { delete static_cast<PublishBuffers*>(buffers); }

}  // namespace

// Not a thread_local object here: mingw-w64 emulates thread-local storage,
// and a thread's emulated storage can be freed before the destructors of its
// thread_local objects run, which then free strings that are gone. Each
// thread's buffers are made on the heap and kept in a fiber-local slot,
// whose callback frees them as the thread ends (whoever made the thread).
// The slot lives as long as the process: the host keeps this library loaded.
PublishBuffers& publishBuffersOfThisThread() {
    static const DWORD slot = ::FlsAlloc(freeBuffers);
    if (slot == FLS_OUT_OF_INDEXES) {
        throw std::runtime_error("busport nats: no fiber-local slot is left for the publish buffers");
    }
    auto* buffers = static_cast<PublishBuffers*>(::FlsGetValue(slot));
    if (buffers == nullptr) {
        buffers = new PublishBuffers;
        ::FlsSetValue(slot, buffers);
    }
    return *buffers;
}
#else
PublishBuffers& publishBuffersOfThisThread() {
    thread_local PublishBuffers buffers;
    return buffers;
}
#endif

}  // namespace detail
}  // namespace busport
