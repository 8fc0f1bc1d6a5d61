// Drives asyncSendAndWait for the benchmarks: one io_context, run by the
// calling thread, keeps a window of requests to one topic outstanding; each
// completion starts the next request until a given number has completed.
// One thread, no locks of its own: a window lives and dies on the thread
// that runs it.
#ifndef BUSPORT_BENCH_ASYNCWINDOW_H
#define BUSPORT_BENCH_ASYNCWINDOW_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/UUId.h"
#include "busport/request/AsyncRequest.h"

namespace busport_bench {

class AsyncWindow {
public:
    AsyncWindow(std::string topic, std::string messageType)
        : topic_(std::move(topic)), messageType_(std::move(messageType)) {}

    // Completes `count` requests, at most `window` at a time; returns how
    // many of them got no reply.
    std::size_t run(std::size_t window, std::size_t count) {
        remaining_ = count;
        failed_ = 0;
        for (std::size_t i = 0; i < std::min(window, count); ++i) {
            startOne();
        }
        io_.restart();
        io_.run();
        return failed_;
    }

    // The benchmark loop: each iteration completes 1,000 requests,
    // state.range(0) of them outstanding at once; items are requests.
    void measure(benchmark::State& state) {
        constexpr std::size_t kPerIteration = 1000;
        for (auto _ : state) {
            if (run(static_cast<std::size_t>(state.range(0)), kPerIteration) != 0) {
                state.SkipWithError("no reply");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPerIteration));
    }

private:
    void startOne() {
        --remaining_;
        asyncSendAndWait(io_.get_executor(), topic_, messageType_, nullptr, std::chrono::seconds(5), suppliedId_,
                         [this](BusportStatus status, const boost::shared_ptr<LocalMessage>&) {
                             if (status != STATUS_OK) {
                                 ++failed_;
                             }
                             if (remaining_ > 0) {
                                 startOne();
                             }
                         });
    }

    const std::string topic_;
    const std::string messageType_;
    const UUId suppliedId_;
    boost::asio::io_context io_;
    std::size_t remaining_ = 0;
    std::size_t failed_ = 0;
};

}  // namespace busport_bench

#endif  // BUSPORT_BENCH_ASYNCWINDOW_H
