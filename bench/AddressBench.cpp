// Case 7: MessageAddress::operator< against building both concatenations and
// comparing them, on two addresses of one topic whose types share a prefix.
#include <string>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "busport/registry/MessageAddress.h"

namespace busport_bench {
namespace {

const char* const kAgentStopped = "AgentStopped";

void BM_AddressLess_Busport(benchmark::State& state) {
    const MessageAddress started(kAgentTopic, kAgentStarted);
    const MessageAddress stopped(kAgentTopic, kAgentStopped);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(started < stopped);
        benchmark::DoNotOptimize(stopped < started);
    }
}
BENCHMARK(BM_AddressLess_Busport);

void BM_AddressLess_Concatenation(benchmark::State& state) {
    const std::string topic(kAgentTopic);
    const std::string started(kAgentStarted);
    const std::string stopped(kAgentStopped);
    const AllocationScope allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(topic + stopped < topic + started);
        benchmark::DoNotOptimize(topic + started < topic + stopped);
    }
}
BENCHMARK(BM_AddressLess_Concatenation);

}  // namespace
}  // namespace busport_bench
