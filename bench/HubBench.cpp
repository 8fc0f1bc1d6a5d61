// The hub's subscription bookkeeping: one sink joining a topic it already
// has, with one topic and with tens of thousands; one sink joining and
// leaving a topic that it has alone or shares with thousands of others; and
// one sink joining N topics in a row (an adapter registering callbacks on
// many topics).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/shared_ptr.hpp>

#include "BenchSupport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/support/SilentSink.h"

namespace busport_bench {
namespace {

using busport_test::SilentSink;

// Subscribing again to a topic the sink has, with N topics subscribed.
void BM_Hub_SubscribeAgain(benchmark::State& state) {
    const std::vector<std::string> names = topicNames(state.range(0));
    MessageDispatcher hub;
    SilentSink sink;
    for (const std::string& name : names) {
        hub.subscribe(&sink, name);
    }
    // The last one joined: a scan of the sink's topics in order would reach it last.
    const std::string& known = names.back();
    const AllocationScope allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(hub.subscribe(&sink, known));
    }
    hub.unsubscribe(&sink, "");
}
BENCHMARK(BM_Hub_SubscribeAgain)->Arg(1)->Arg(40000);

// One sink joining a topic and leaving all its topics again, the topic
// having N sinks while it is on: N - 1 others stay subscribed throughout.
// (A request's handler does this on the agent event topic, which every
// other handler in flight is on too.)
void BM_Hub_SubscribeUnsubscribe(benchmark::State& state) {
    const std::string topic = kAgentTopic;
    MessageDispatcher hub;
    std::vector<SilentSink> others(static_cast<std::size_t>(state.range(0) - 1));
    for (SilentSink& other : others) {
        hub.subscribe(&other, topic);
    }
    SilentSink sink;
    const AllocationScope allocations(state);
    for (auto _ : state) {
        hub.subscribe(&sink, topic);
        hub.unsubscribe(&sink, "");
    }
}
BENCHMARK(BM_Hub_SubscribeUnsubscribe)->Arg(1)->Arg(10000);

// One sink joining N topics, then leaving them all; time per topic.
void BM_Hub_SubscribeTopics(benchmark::State& state) {
    const std::vector<std::string> names = topicNames(state.range(0));
    MessageDispatcher hub;
    for (auto _ : state) {
        SilentSink sink;
        for (const std::string& name : names) {
            hub.subscribe(&sink, name);
        }
        hub.unsubscribe(&sink, "");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hub_SubscribeTopics)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace busport_bench
