#include "busport/nats/detail/PublishBuffers.h"

#include "busport/nats/detail/NatsSubjects.h"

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

PublishBuffers& publishBuffersOfThisThread() {
    thread_local PublishBuffers buffers;
    return buffers;
}

}  // namespace detail
}  // namespace busport
