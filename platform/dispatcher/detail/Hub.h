// The built-in hub itself: the sink and topic shards, the hot topics, and
// publish, subscribe and unsubscribe over them. MessageDispatcher, the
// shared library's public class, owns one per object and forwards to it; the
// process-wide instance stays with MessageDispatcher.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported. It is compiled into the hub's static library, which
// the shared library and the hub's tests link; a test that makes its own Hub
// reaches it through the test seam (platform/dispatcher/HubTestHooks.h).
//
// Ownership: a Hub owns its shards, their records and its hot topics. The
// sinks belong to their callers. Thread safety: publish, subscribe and
// unsubscribe may be called from any threads at once, from inside deliveries
// too (see MessageDispatcher.cpp for what each promises).
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_HUB_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_HUB_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/detail/DeliveryFrames.h"
#include "busport/detail/EpochDomain.h"
#include "platform/dispatcher/detail/HotTopic.h"
#include "platform/dispatcher/detail/SinkShard.h"
#include "platform/dispatcher/detail/TopicShard.h"

class IMessageSink;
class LocalMessage;

namespace busport {
namespace detail {

class Hub {
public:
    // Enough that the sinks and reply topics of a few busy threads seldom
    // share a shard.
    static constexpr unsigned kShardBits = 8;
    static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

    // Makes the topics' hash key if no hub made it before; it may throw
    // then, and only then.
    Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // As MessageDispatcher's operations of the same names.
    // Takes the caller's reference to the message.
    int publish(boost::shared_ptr<LocalMessage>&& message);
    int subscribe(IMessageSink* sink, const std::string& topic);
    int unsubscribe(IMessageSink* sink, const std::string& topic);

private:
    // A topic becomes hot when joins keep finding its shard locked, or when
    // it has so many subscribers that leaving it means a long search.
    static constexpr unsigned kContendedJoinsToBecomeHot = 32;
    static constexpr std::size_t kSubscribersToBecomeHot = 64;

    TopicShard& topicShardOf(std::size_t topicHash) { return topicShards_[spread(topicHash)]; }
    SinkShard& sinkShardOf(const IMessageSink* sink) {
        return sinkShards_[spread(reinterpret_cast<std::uintptr_t>(sink))];
    }

    // Adds the record to the topic's subscribers. On failure nothing changed.
    // REQUIRES: the mutex of the record's sink shard held.
    void join(SinkRecord& record, const std::string& topic, std::size_t hash);
    // REQUIRES: the mutex of the record's sink shard held.
    void leave(const SubscribedTopic& subscribed) noexcept;
    // publish() for a topic without a published list: delivers to a copy of
    // its subscribers. Out of line, so that publish() with a list keeps its
    // few registers. REQUIRES: the caller in a section of epoch_.
    __attribute__((noinline)) int publishCopied(TopicMap::value_type* hot, const std::string& topic, std::size_t hash,
                                                boost::shared_ptr<LocalMessage>&& message,
                                                const DeliveryFrame<IMessageSink>*& innermostDelivery);
    // A copy of the topic's subscribers in subscription order, or false when
    // the topic has none. `hot` is what hotTopics_ found for it.
    template <typename Copy>
    bool subscribersOf(TopicMap::value_type* hot, const std::string& topic, std::size_t hash, Copy& copy);
    template <typename Copy>
    void hotSubscribersOf(TopicMap::value_type& hot, std::size_t hash, Copy& copy);
    // Adds the record to the stripe of the calling thread, and returns the
    // topic's published list, which it took out of the topic's slot with
    // the change (or null), for the caller to retire. On failure nothing
    // changed. REQUIRES: the mutex of the record's sink shard held.
    PublishedList* joinStripe(SinkRecord& record, TopicMap::value_type& hot, std::size_t hash);
    // After a change of one of the hot topic's stripes: retires the
    // published list that the change took out of the topic's slot, if any.
    // REQUIRES: no lock of the topic's shard or stripes held.
    void retirePublishedHot(TopicMap::value_type& hot, std::size_t hash, PublishedList* taken) noexcept;

    // A shard from all bits of `value` (a topic's hash, a sink's address:
    // threads allocate from heaps aligned alike, so their sinks' addresses
    // differ only in the high bits).
    static std::size_t spread(std::uint64_t value) {
        return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> (64U - kShardBits));
    }

    // Before the shards, which refer to it.
    EpochDomain epoch_;
    TopicShard topicShards_[kShards];
    SinkShard sinkShards_[kShards];
    HotTopics hotTopics_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_HUB_H
