#include "busport/interfaces/MessageDispatcher.h"

#include <atomic>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "platform/dispatcher/detail/Hub.h"

// The built-in hub: what it does, beyond what MessageDispatcher.h says every
// dispatcher does.
//
// Messages are routed by exact target topic. Delivery is synchronous: inside
// publish, on the publishing thread, each sink subscribed to the message's
// target topic receives it once, in the order in which the sinks subscribed
// to that topic. publish, subscribe and unsubscribe may be called from inside
// a delivery. unsubscribe with "" ends all of a sink's subscriptions; a
// non-empty topic ends that one.
//
// unsubscribe(sink, "") waits for the sink's deliveries in flight on other
// threads, and so does every other unsubscribe(sink, "") made meanwhile;
// while they wait, subscribing the sink again is refused (a delivery being
// waited for cannot bring back a sink that its owner is about to destroy).
// Called from inside a delivery to that same sink, it ends the subscriptions
// but waits for nothing (waiting could close a cycle with the sink's
// deliveries on other threads); the sink may then subscribe again, unless an
// unsubscribe from outside is waiting for its deliveries, and an unsubscribe
// from outside still waits for all of them. Called from inside a delivery to
// another sink, it waits as anywhere else; so a delivery must not
// unsubscribe a sink whose own deliveries may, at the same time, unsubscribe
// the sink being delivered to.
//
// A sink is known by its address only while subscribed: a sink made where
// one that made its final unsubscribe lived is a new sink, and nothing of its
// predecessor (deliveries still unwinding, messages of its topics) reaches
// it. REQUIRES: a sink's storage is reused only once every unsubscribe naming
// it has returned.
//
// A sink that throws from receiveMessage does not keep the message from the
// sinks after it: publish delivers to every subscriber of the topic, then
// passes the first exception to its caller; each further exception of the
// same publish is written as one line through the Logger and dropped.
//
// Results: 0 accepted; 1 for an empty message or a null sink; 2 for a
// subscribe of a sink that is being unsubscribed from every topic. The hub
// keeps its own reference to a message while delivering it. The built-in
// instance lives until the process ends.
//
// This file gives MessageDispatcher its hub (detail/Hub.h) and keeps the
// process-wide instance, which exists once per process because only the
// shared library compiles this file. How the hub keeps its promises is in
// docs/design.md; its parts, each with its own header in detail/:
//   Hub             publish, subscribe and unsubscribe over the shards;
//   SinkShard       a shard of sinks: live records, retired ones, free list;
//   SinkRecord      a sink's record, its generations, counting deliveries;
//   LiveSinks       the shard's table from a sink's address to its record;
//   SinkTopics      the topics a record has joined;
//   TopicShard      a shard of topics, and the keyed hash that places them;
//   HotTopic        the per-thread stripes of a topic many threads join;
//   SubscriberList  a topic's (or stripe's) subscribers in join order;
//   PublishedList   a steady topic's subscribers, read with no lock;
//   ShortLock       the shards' and stripes' lock;
//   PublishFailures what a publish does with the exceptions of its sinks;
//   HubProbe        the test seam's points (HubTestHooks.h).

class MessageDispatcher::Hub : public busport::detail::Hub {};

namespace {

std::atomic<MessageDispatcher*> installedInstance{nullptr};

MessageDispatcher* builtInInstance() {
    // Never deleted: sinks destroyed during process exit still unsubscribe.
    static MessageDispatcher* const hub = new MessageDispatcher();
    return hub;
}

}  // namespace

MessageDispatcher::MessageDispatcher() : hub(new Hub) {}

MessageDispatcher::~MessageDispatcher() = default;

int MessageDispatcher::publish(boost::shared_ptr<LocalMessage> message) { return hub->publish(std::move(message)); }

int MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) { return hub->subscribe(sink, topic); }

int MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    return hub->unsubscribe(sink, topic);
}

MessageDispatcher* MessageDispatcher::getInstance() {
    MessageDispatcher* installed = installedInstance.load(std::memory_order_acquire);
    return installed != nullptr ? installed : builtInInstance();
}

MessageDispatcher* MessageDispatcher::setInstance(MessageDispatcher* dispatcher) {
    MessageDispatcher* previous = installedInstance.exchange(dispatcher, std::memory_order_acq_rel);
    return previous != nullptr ? previous : builtInInstance();
}
