#include "busport/nats/detail/WaitingRequests.h"

namespace busport {
namespace detail {

void WaitingRequests::subscribed(const IMessageSink* sink, const std::string& replyTopic) {
    const MutexLock lock(mutex_);
    waiting_.emplace(sink, replyTopic);
}

void WaitingRequests::unsubscribed(const IMessageSink* sink, const std::string& topic) {
    const MutexLock lock(mutex_);
    if (!topic.empty()) {
        waiting_.erase({sink, topic});
        return;
    }
    const auto first = waiting_.lower_bound({sink, std::string()});
    auto last = first;
    while (last != waiting_.end() && last->first == sink) {
        ++last;
    }
    waiting_.erase(first, last);
}

std::size_t WaitingRequests::count() const {
    const MutexLock lock(mutex_);
    return waiting_.size();
}

}  // namespace detail
}  // namespace busport
