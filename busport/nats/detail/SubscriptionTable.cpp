#include "busport/nats/detail/SubscriptionTable.h"

#include "busport/nats/detail/NatsSubjects.h"

namespace busport {
namespace detail {

SubscriptionClosure::SubscriptionClosure(std::string subjectName, bool isInbox)
    : subject(std::move(subjectName)), inbox(isInbox), shared(!isInbox && isHashedSubject(subject)) {}

SubscriptionTable::SubscriptionTable(Client& client, std::size_t keptTopics)
    : client_(client), keptTopics_(keptTopics) {}

int SubscriptionTable::subscribe(IMessageSink* sink, const std::string& topic) {
    {
        const MutexLock lock(stateMutex_);
        const auto known = topics_.find(topic);
        if (known != topics_.end()) {
            return attach(sink, *known);
        }
    }
    const MutexLock making(subscribeMutex_);
    {
        const MutexLock lock(stateMutex_);
        const auto known = topics_.find(topic);
        if (known != topics_.end()) {
            return attach(sink, *known);
        }
    }
    std::string subject = subjectForTopic(topic);
    Released released;
    int result = 0;
    bool shared = false;
    {
        // Another topic on the same subject has its subscription already,
        // confirmed when it was made.
        const MutexLock lock(stateMutex_);
        const auto known = subjects_.find(subject);
        if (known != subjects_.end()) {
            shared = true;
            result = addTopic(sink, topic, *known, released);
        }
    }
    if (shared) {
        release(released);
        return result;
    }
    Subscription made;
    const int refused = client_.subscribeSubject(subject, made);
    if (refused != 0) {
        return refused;
    }
    {
        const MutexLock lock(stateMutex_);
        SubjectNode& node = *subjects_.emplace(std::move(subject), SubjectEntry()).first;
        node.second.subscription = std::move(made);
        result = addTopic(sink, topic, node, released);
    }
    release(released);
    return result;
}

int SubscriptionTable::addTopic(IMessageSink* sink, const std::string& topic, SubjectNode& subject,
                                Released& released) {
    TopicNode& node = *topics_.emplace(topic, TopicEntry()).first;
    node.second.subject = &subject;
    ++subject.second.topics;
    node.second.permanent = sink == nullptr;
    const int result = attach(sink, node);
    if (node.second.sinks == 0 && !node.second.permanent) {
        makeIdle(node, released);
    }
    return result;
}

int SubscriptionTable::attach(IMessageSink* sink, TopicNode& node) {
    if (sink == nullptr) {
        return 0;
    }
    // Room first, so that nothing can fail once the hub has the sink.
    std::vector<TopicNode*>& subscribed = sinkTopics_[sink];
    try {
        subscribed.reserve(subscribed.size() + 1);
    } catch (...) {
        if (subscribed.empty()) {
            sinkTopics_.erase(sink);
        }
        throw;
    }
    const int result = client_.subscribeLocally(sink, node.first);
    if (result != 0) {
        if (subscribed.empty()) {
            sinkTopics_.erase(sink);
        }
        return result;
    }
    for (const TopicNode* known : subscribed) {
        if (known == &node) {
            return 0;
        }
    }
    subscribed.push_back(&node);
    if (node.second.sinks++ == 0 && node.second.idle) {
        idleTopics_.erase(node.second.idlePosition);
        node.second.idle = false;
    }
    return 0;
}

int SubscriptionTable::unsubscribe(IMessageSink* sink, const std::string& topic) {
    Released released;
    if (topic.empty()) {
        // The sink's topics are taken out first and counted off after the hub
        // has let the sink go: a subscribe of the sink in between (from
        // inside one of its deliveries) then counts afresh.
        std::vector<TopicNode*> taken;
        {
            const MutexLock lock(stateMutex_);
            const auto known = sinkTopics_.find(sink);
            if (known != sinkTopics_.end()) {
                taken.swap(known->second);
                sinkTopics_.erase(known);
            }
        }
        const int result = client_.unsubscribeLocally(sink, topic);
        if (!taken.empty()) {
            {
                const MutexLock lock(stateMutex_);
                for (TopicNode* node : taken) {
                    detach(*node, released);
                }
            }
            release(released);
        }
        return result;
    }
    const int result = client_.unsubscribeLocally(sink, topic);
    {
        const MutexLock lock(stateMutex_);
        const auto known = sinkTopics_.find(sink);
        if (known != sinkTopics_.end()) {
            std::vector<TopicNode*>& subscribed = known->second;
            for (auto node = subscribed.begin(); node != subscribed.end(); ++node) {
                if ((*node)->first == topic) {
                    TopicNode* const left = *node;
                    subscribed.erase(node);
                    detach(*left, released);
                    break;
                }
            }
            if (subscribed.empty()) {
                sinkTopics_.erase(known);
            }
        }
    }
    release(released);
    return result;
}

void SubscriptionTable::detach(TopicNode& node, Released& released) {
    if (--node.second.sinks == 0 && !node.second.permanent) {
        makeIdle(node, released);
    }
}

void SubscriptionTable::makeIdle(TopicNode& node, Released& released) {
    idleTopics_.push_front(&node);
    node.second.idle = true;
    node.second.idlePosition = idleTopics_.begin();
    while (idleTopics_.size() > keptTopics_) {
        TopicNode* oldest = idleTopics_.back();
        idleTopics_.pop_back();
        SubjectNode& subject = *oldest->second.subject;
        topics_.erase(oldest->first);
        if (--subject.second.topics == 0) {
            subject.second.subscription.active->store(false);
            released.push_back(std::move(subject.second.subscription.handle));
            subjects_.erase(subjects_.find(subject.first));
        }
    }
}

void SubscriptionTable::release(Released& released) {
    for (SubscriptionHandle& subscription : released) {
        // Sends the server an UNSUB; the client confirms the end through the
        // subscription's completion callback, which frees its closure.
        if (subscription) {
            natsSubscription_Unsubscribe(subscription.get());
        }
        subscription.reset();
    }
}

bool SubscriptionTable::claims(const SubscriptionClosure& closure, const std::string& topic) {
    const MutexLock lock(stateMutex_);
    return closure.active->load() && topics_.count(topic) != 0;
}

std::size_t SubscriptionTable::subjectCount() {
    const MutexLock lock(stateMutex_);
    return subjects_.size();
}

void SubscriptionTable::clear() {
    const MutexLock lock(stateMutex_);
    subjects_.clear();
    topics_.clear();
    idleTopics_.clear();
    sinkTopics_.clear();
}

}  // namespace detail
}  // namespace busport
