// The hub's subscription bookkeeping: one sink joining a topic it already
// has, with one topic and with tens of thousands, and one sink joining N
// topics in a row (an adapter registering callbacks on many topics).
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

std::vector<std::string> topicNames(std::int64_t count) {
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < count; ++i) {
        names.push_back("app://registry/topic/" + std::to_string(i));
    }
    return names;
}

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
