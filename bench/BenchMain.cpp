// The bench binary's entry: says which peers were compiled in, so that a
// report with missing rows tells why, then runs Google Benchmark.
#include <cstdio>

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
#ifndef BUSPORT_BENCH_HAVE_SIGNALS2
    std::fprintf(stderr, "busport_bench: Boost.Signals2 not compiled in; its rows are skipped\n");
#endif
#ifndef BUSPORT_BENCH_HAVE_ZMQ
    std::fprintf(stderr, "busport_bench: ZeroMQ not compiled in; its rows are skipped\n");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
