// What the benchmark cases and the instruction-count driver share: the
// realistic texts, a message builder, the plain function that every case
// registers, the ideal sink, the same-thread responder, a hot topic's
// making, and the allocation counter.
//
// The allocation counter counts calls of the global operator new made on the
// calling thread (the bench binary replaces operator new for the whole
// process, the libraries included). A case reads it before and after its
// loop and reports the difference per iteration as the counter
// "allocs_per_op".
#ifndef BUSPORT_BENCH_BENCHSUPPORT_H
#define BUSPORT_BENCH_BENCHSUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/shared_ptr.hpp>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/registry/MessageCallback.h"
#include "tests/support/ScopedDispatcher.h"

namespace busport_bench {

// The agent event topic and a message type longer than the small-string
// buffer, as real traffic carries them.
extern const char* const kAgentTopic;
extern const char* const kAgentStarted;
// A topic of the agent topic's length, which the hot-topic cases make hot.
extern const char* const kHotTopic;

boost::shared_ptr<LocalMessage> makeMessage(const std::string& targetTopic, const std::string& messageType,
                                            const std::string& replyTopic = std::string());

// The callback of every delivery case: a plain function, so that storing
// and copying it allocates nothing.
void onMessage(boost::shared_ptr<LocalMessage> message);

// The least a delivery through IMessageSink can cost: a sink that does no
// lookup at all. The dispatcher's virtual call hands the pointer over by
// value; the sink makes a fresh copy of its one callable and calls it with a
// copy of the pointer. Deliveries may come from any thread, one at a time.
class IdealSink : public IMessageSink {
public:
    explicit IdealSink(MessageCallback callback);
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override;

private:
    MessageCallback callback_;
};

// The request and reply types of the request cases.
extern const char* const kStatusRequest;
extern const char* const kStatusReply;

// Answers a request at once, on the thread that delivers it, through the
// installed dispatcher.
void replyInPlace(boost::shared_ptr<LocalMessage> request);

// Makes `topic` of `hub` hot (the hub's striped form for a topic with many
// subscribers) and leaves it with no subscriber: a topic stays hot once it
// is. Later subscribers join it as they join any hot topic.
void makeTopicHot(MessageDispatcher& hub, const std::string& topic);

// Case 3's set-up: a hub of its own, installed while the object lives (the
// process's hub has the topics of every case that ran before, and the
// concurrent request cases make the agent event topic hot), with one
// adapter whose one callback takes the message on `topic` (made hot first
// when `hot`).
class HubWithOneAdapter {
public:
    HubWithOneAdapter(const char* topic, bool hot) : message_(makeMessage(topic, kAgentStarted)) {
        if (hot) {
            makeTopicHot(hub_, topic);
        }
        adapter_.registerCallback(&onMessage, MessageAddress(topic, kAgentStarted));
    }
    void publish() { hub_.publish(message_); }

private:
    MessageDispatcher hub_;
    const busport_test::ScopedDispatcher installed_{&hub_};
    DispatcherBusport adapter_;
    const boost::shared_ptr<LocalMessage> message_;
};

// A hub topic's name, and `count` distinct names of the same form.
std::vector<std::string> topicNames(std::int64_t count);

// Allocations made so far on this thread.
std::uint64_t allocationsOnThisThread() noexcept;

// Measures the allocations of one benchmark loop on the calling thread.
class AllocationScope {
public:
    explicit AllocationScope(benchmark::State& state) : state_(state), start_(allocationsOnThisThread()) {}
    ~AllocationScope() {
        state_.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocationsOnThisThread() - start_),
                                                              benchmark::Counter::kAvgIterations);
    }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

private:
    benchmark::State& state_;
    std::uint64_t start_;
};

}  // namespace busport_bench

#endif  // BUSPORT_BENCH_BENCHSUPPORT_H
