// What the benchmark cases share: the realistic texts, a message builder,
// the plain function that every case registers, and the allocation counter.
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

#include <benchmark/benchmark.h>
#include <boost/shared_ptr.hpp>

#include "busport/interfaces/LocalMessage.h"

namespace busport_bench {

// The agent event topic and a message type longer than the small-string
// buffer, as real traffic carries them.
extern const char* const kAgentTopic;
extern const char* const kAgentStarted;

boost::shared_ptr<LocalMessage> makeMessage(const std::string& targetTopic, const std::string& messageType,
                                            const std::string& replyTopic = std::string());

// The callback of every delivery case: a plain function, so that storing
// and copying it allocates nothing.
void onMessage(boost::shared_ptr<LocalMessage> message);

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
