// Delivery cases: one message to its callbacks, straight into the adapter
// and through the hub (on an ordinary and on a hot topic), against a sink
// that does no lookup at all, against the bare copy and call of a callable,
// and against Boost.Signals2; and the same delivery with many addresses
// registered, ordinary ones (one message again and again, or one for each
// address in turn) and ones crafted to collide.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#ifdef BUSPORT_BENCH_HAVE_SIGNALS2
#include <boost/signals2/signal.hpp>
#endif

#include "BenchSupport.h"
#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/MultiplyRotateCollisions.h"
#include "tests/support/ScopedDispatcher.h"

namespace busport_bench {
namespace {

// Case 1: DispatcherBusport::receiveMessage to N callbacks.
void BM_Delivery_Busport(benchmark::State& state) {
    DispatcherBusport adapter;
    const MessageAddress address(kAgentTopic, kAgentStarted);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        adapter.registerCallback(&onMessage, address);
    }
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        adapter.receiveMessage(message);
    }
}
BENCHMARK(BM_Delivery_Busport)->Arg(1)->Arg(4);

// Case 1 floor: what the contract itself demands per callback, a fresh copy
// of the stored callable called with a copy of the shared pointer.
void BM_Delivery_Floor(benchmark::State& state) {
    const std::vector<MessageCallback> stored(static_cast<std::size_t>(state.range(0)), MessageCallback(&onMessage));
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        for (const MessageCallback& callback : stored) {
            MessageCallback callable(callback);
            callable(message);
        }
    }
}
BENCHMARK(BM_Delivery_Floor)->Arg(1)->Arg(4);

// Case 1 baseline: the least a delivery through IMessageSink can cost
// (IdealSink).
void BM_Delivery_IdealSink(benchmark::State& state) {
    IdealSink ideal(&onMessage);
    IMessageSink* sink = &ideal;
    benchmark::DoNotOptimize(sink);
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        sink->receiveMessage(message);
    }
}
BENCHMARK(BM_Delivery_IdealSink);

#ifdef BUSPORT_BENCH_HAVE_SIGNALS2
// Case 1 peer: a Boost.Signals2 signal with the same slots.
void BM_Delivery_Signals2(benchmark::State& state) {
    boost::signals2::signal<void(boost::shared_ptr<LocalMessage>)> signal;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        signal.connect(&onMessage);
    }
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        signal(message);
    }
}
BENCHMARK(BM_Delivery_Signals2)->Arg(1)->Arg(4);
#endif

// The i-th of the ordinary addresses of case 2: a hundred topics of one
// service, a status type of its own.
MessageAddress unitAddress(std::int64_t i) {
    char topic[64];
    char type[64];
    std::snprintf(topic, sizeof topic, "event://Client/Service/Unit%02d", static_cast<int>(i % 100));
    std::snprintf(type, sizeof type, "UnitStatus%06d", static_cast<int>(i));
    return MessageAddress(topic, type);
}

// Case 2: one callback on the delivered address, among N distinct addresses
// spread over a hundred topics of the same service.
void BM_Delivery_Addresses(benchmark::State& state) {
    DispatcherBusport adapter;
    adapter.registerCallback(&onMessage, MessageAddress(kAgentTopic, kAgentStarted));
    for (std::int64_t i = 1; i < state.range(0); ++i) {
        adapter.registerCallback(&onMessage, unitAddress(i));
    }
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        adapter.receiveMessage(message);
    }
}
BENCHMARK(BM_Delivery_Addresses)->Arg(10)->Arg(1000)->Arg(100000);

// Case 2, cold: N addresses with a callback each, and one message for each
// address, delivered in turn. With 100,000 addresses the table and the
// messages are far larger than the caches, so each delivery finds its
// entry where a real mixed load would: in memory, not in the cache that
// the previous delivery warmed.
void BM_Delivery_AddressesCold(benchmark::State& state) {
    DispatcherBusport adapter;
    std::vector<boost::shared_ptr<LocalMessage>> messages;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const MessageAddress address = unitAddress(i);
        adapter.registerCallback(&onMessage, address);
        messages.push_back(makeMessage(address.getTopic(), address.getMsgType()));
    }
    std::size_t next = 0;
    const AllocationScope allocations(state);
    for (auto _ : state) {
        adapter.receiveMessage(messages[next]);
        next = next + 1 == messages.size() ? 0 : next + 1;
    }
}
BENCHMARK(BM_Delivery_AddressesCold)->Arg(10)->Arg(100000);

// Case 2, one length: N classes whose texts have the delivered text's
// length and differ from it only in the middle, the hardest case for a
// table that tells classes apart by their length and their ends.
void BM_Delivery_SameLength(benchmark::State& state) {
    DispatcherBusport adapter;
    std::string topic = kAgentTopic;
    for (std::int64_t i = 1; i < state.range(0); ++i) {
        topic[14] = static_cast<char>('A' + i);
        adapter.registerCallback(&onMessage, MessageAddress(topic, kAgentStarted));
    }
    adapter.registerCallback(&onMessage, MessageAddress(kAgentTopic, kAgentStarted));
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        adapter.receiveMessage(message);
    }
}
BENCHMARK(BM_Delivery_SameLength)->Arg(8);

// Case 2, crafted texts: N classes whose texts collide under every seed of a
// multiply-xor-rotate hash, and a message for one more such text, which has
// no callback. A table whose hash let them collide would look at every one
// of them on each delivery; under a keyed hash the cost stays that of a
// lookup among N ordinary addresses (of these longer texts).
void BM_Delivery_Crafted(benchmark::State& state) {
    const std::string topic = "crafted://topic/";
    const std::size_t classes = static_cast<std::size_t>(state.range(0));
    // 2^15 variants of 240 bytes, enough for every N below.
    const std::vector<std::string> types = busport_test::multiplyRotateCollisions(15, classes + 1);
    DispatcherBusport adapter;
    for (std::size_t i = 0; i < classes; ++i) {
        adapter.registerCallback(&onMessage, MessageAddress(topic, types[i]));
    }
    const boost::shared_ptr<LocalMessage> message = makeMessage(topic, types[classes]);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        adapter.receiveMessage(message);
    }
}
BENCHMARK(BM_Delivery_Crafted)->Arg(10)->Arg(1000)->Arg(20000);

// Case 3: MessageDispatcher::publish -> adapter -> one callback, on a hub
// of its own: the process's hub has the topics of every case that ran
// before, and the concurrent request cases make the agent event topic hot.
void publishToOneAdapter(benchmark::State& state, const char* topic, bool hot) {
    HubWithOneAdapter setUp(topic, hot);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        setUp.publish();
    }
}

void BM_Delivery_Hub(benchmark::State& state) { publishToOneAdapter(state, kAgentTopic, false); }
BENCHMARK(BM_Delivery_Hub);

// Case 3 on a hot topic: the same publish to one adapter, on a topic that
// the hub keeps in its striped form (one that has had many subscribers).
void BM_Delivery_HubHot(benchmark::State& state) { publishToOneAdapter(state, kHotTopic, true); }
BENCHMARK(BM_Delivery_HubHot);

}  // namespace
}  // namespace busport_bench
