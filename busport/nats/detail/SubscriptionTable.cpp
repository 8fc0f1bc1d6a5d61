#include "busport/nats/detail/SubscriptionTable.h"

#include "busport/nats/detail/NatsSubjects.h"

namespace busport {
namespace detail {

SubscriptionClosure::SubscriptionClosure(std::string subjectName, bool isInbox, std::string queueGroup)
    : subject(std::move(subjectName)),
      inbox(isInbox),
      group(std::move(queueGroup)),
      shared(!isInbox && isHashedSubject(subject)) {}

SubscriptionTable::SubscriptionTable(Client& client, std::size_t keptTopics, QueueGroups groups)
    : client_(client), keptTopics_(keptTopics), groups_(std::move(groups)) {}

std::string SubscriptionTable::subscriptionKey(std::string subject, const std::string& group) {
    if (!group.empty()) {
        subject += ' ';
        subject += group;
    }
    return subject;
}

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
    const std::string subject = subjectForTopic(topic);
    const std::string* const joined = groups_.groupOf(topic);
    const std::string group = joined != nullptr ? *joined : std::string();
    std::string key = subscriptionKey(subject, group);
    Released released;
    int result = 0;
    bool shared = false;
    {
        // Another topic on the same subject (and group) has its subscription
        // already, confirmed when it was made.
        const MutexLock lock(stateMutex_);
        const auto known = subjects_.find(key);
        if (known != subjects_.end()) {
            shared = true;
            result = addTopic(sink, topic, *known, released);
        }
    }
    if (shared) {
        release(released);
        return result;
    }
    // A queue subscription takes its share of the group's messages from the
    // moment the server has it, before it confirms: the sink is in the hub
    // first, so that none of them finds nobody here. (Subscribing a sink in
    // the hub again, in addTopic, changes nothing.)
    // On a hashed subject, claims() lets those messages through meanwhile.
    const bool joinsFirst = !group.empty() && sink != nullptr;
    if (joinsFirst) {
        const MutexLock lock(stateMutex_);
        const int local = client_.subscribeLocally(sink, topic);
        if (local != 0) {
            return local;
        }
        joining_ = topic;
        isJoining_ = true;
    }
    Subscription made;
    const int refused = client_.subscribeSubject(subject, group, made);
    if (refused != 0) {
        if (joinsFirst) {
            const MutexLock lock(stateMutex_);
            isJoining_ = false;
            client_.unsubscribeLocally(sink, topic);
        }
        return refused;
    }
    {
        const MutexLock lock(stateMutex_);
        isJoining_ = false;
        SubjectNode& node = *subjects_.emplace(std::move(key), SubjectEntry()).first;
        node.second.subscription = std::move(made);
        node.second.grouped = !group.empty();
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
    node.second.grouped = groups_.grouped(topic);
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
    if (node.second.grouped) {
        // Leaves the group at once: the other members take its share.
        forget(node, released);
        return;
    }
    idleTopics_.push_front(&node);
    node.second.idle = true;
    node.second.idlePosition = idleTopics_.begin();
    while (idleTopics_.size() > keptTopics_) {
        TopicNode* oldest = idleTopics_.back();
        idleTopics_.pop_back();
        forget(*oldest, released);
    }
}

void SubscriptionTable::forget(TopicNode& node, Released& released) {
    SubjectNode& subject = *node.second.subject;
    topics_.erase(topics_.find(node.first));
    if (--subject.second.topics == 0) {
        subject.second.subscription.active->store(false);
        released.handles.push_back(std::move(subject.second.subscription.handle));
        released.grouped = released.grouped || subject.second.grouped;
        subjects_.erase(subjects_.find(subject.first));
    }
}

void SubscriptionTable::release(Released& released) {
    for (SubscriptionHandle& subscription : released.handles) {
        // Sends the server an UNSUB; the client confirms the end through the
        // subscription's completion callback, which frees its closure.
        if (subscription) {
            natsSubscription_Unsubscribe(subscription.get());
        }
        subscription.reset();
    }
    if (released.grouped) {
        client_.confirmUnsubscribed();
    }
}

bool SubscriptionTable::leaveGroups() {
    // Nothing else changes the table any more: the handles stay valid once
    // the lock is let go, which the client's calls must not be made under.
    std::vector<natsSubscription*> grouped;
    {
        const MutexLock lock(stateMutex_);
        for (const SubjectNode& subject : subjects_) {
            if (subject.second.grouped && subject.second.subscription.handle) {
                grouped.push_back(subject.second.subscription.handle.get());
            }
        }
    }
    for (natsSubscription* subscription : grouped) {
        natsSubscription_Unsubscribe(subscription);
    }
    if (!grouped.empty()) {
        client_.confirmUnsubscribed();
    }
    return !grouped.empty();
}

bool SubscriptionTable::claims(const SubscriptionClosure& closure, const std::string& topic) {
    const MutexLock lock(stateMutex_);
    if (!closure.active->load()) {
        return false;
    }
    const auto known = topics_.find(topic);
    if (known != topics_.end()) {
        return known->second.subject->second.subscription.active.get() == closure.active.get();
    }
    // The grouped topic whose queue subscription is being made: its sink is
    // in the hub already, and the subscription that brings the message can
    // only be that one (subscriptions are made one at a time, and an older
    // one of the same group is no longer active).
    return isJoining_ && joining_ == topic && !closure.group.empty() && groups_.groupOf(topic) != nullptr &&
           *groups_.groupOf(topic) == closure.group;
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
