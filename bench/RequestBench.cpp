// Request and response cases: DispatcherHelper::sendAndWait answered on the
// same thread and from a responder thread, against a bare mutex and
// condition-variable ping-pong between two threads and a ZeroMQ inproc
// REQ/REP round trip; and several clients at once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/shared_ptr.hpp>

#ifdef BUSPORT_BENCH_HAVE_ZMQ
#include <zmq.hpp>
#endif

#include "AsyncWindow.h"
#include "BenchSupport.h"
#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/interfaces/UUId.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/DispatcherHelper.h"

namespace busport_bench {
namespace {

const std::int32_t kTimeoutSeconds = 5;

void requestOnce(benchmark::State& state, const std::string& topic, const UUId& suppliedId) {
    const boost::shared_ptr<LocalMessage> reply = DispatcherHelper::sendAndWait(
        topic, kStatusRequest, boost::shared_ptr<ISerializable>(), kTimeoutSeconds, suppliedId);
    if (!reply) {
        state.SkipWithError("no reply");
    }
}

// Case 4: the responder replies inside publish, on the requesting thread.
void BM_Request_SameThread(benchmark::State& state) {
    const std::string topic = "request://Client/Service/Responder";
    DispatcherBusport responder;
    responder.registerCallback(&replyInPlace, MessageAddress(topic, kStatusRequest));
    const UUId suppliedId;
    const AllocationScope allocations(state);
    for (auto _ : state) {
        requestOnce(state, topic, suppliedId);
    }
}
BENCHMARK(BM_Request_SameThread);

// A responder with a thread of its own: deliveries queue the request, the
// thread publishes the reply.
class ThreadedResponder : public IMessageSink {
public:
    explicit ThreadedResponder(const std::string& topic) : thread_([this] { run(); }) {
        MessageDispatcher::getInstance()->subscribe(this, topic);
    }
    ~ThreadedResponder() override {
        endSubscriptions();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void receiveMessage(boost::shared_ptr<LocalMessage> message) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(message));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                return;
            }
            const boost::shared_ptr<LocalMessage> request = std::move(requests_.front());
            requests_.pop_front();
            lock.unlock();
            replyInPlace(request);
            lock.lock();
        }
    }

    // mutex_ protects the following state.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<boost::shared_ptr<LocalMessage>> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

// Case 5: the responder answers from its own thread.
void BM_Request_CrossThread(benchmark::State& state) {
    const std::string topic = "request://Client/Service/RemoteResponder";
    const ThreadedResponder responder(topic);
    const UUId suppliedId;
    const AllocationScope allocations(state);
    for (auto _ : state) {
        requestOnce(state, topic, suppliedId);
    }
}
BENCHMARK(BM_Request_CrossThread)->UseRealTime();

// Case 5 baseline: the hand-off itself, a round trip between two threads
// through one mutex and two condition variables.
void BM_Request_PingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable requested;
    std::condition_variable answered;
    bool request = false;
    bool reply = false;
    bool stopping = false;
    std::thread server([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            requested.wait(lock, [&] { return request || stopping; });
            if (stopping) {
                return;
            }
            request = false;
            reply = true;
            lock.unlock();
            answered.notify_one();
            lock.lock();
        }
    });
    for (auto _ : state) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            request = true;
        }
        requested.notify_one();
        std::unique_lock<std::mutex> lock(mutex);
        answered.wait(lock, [&] { return reply; });
        reply = false;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    requested.notify_one();
    server.join();
}
BENCHMARK(BM_Request_PingPong)->UseRealTime();

#ifdef BUSPORT_BENCH_HAVE_ZMQ
// Case 5 peer: a ZeroMQ inproc REQ/REP round trip with a short text each way.
void BM_Request_ZmqInproc(benchmark::State& state) {
    zmq::context_t context;
    zmq::socket_t server(context, zmq::socket_type::rep);
    server.bind("inproc://busport-bench");
    std::thread serverThread([&server] {
        zmq::message_t request;
        for (;;) {
            if (!server.recv(request, zmq::recv_flags::none)) {
                return;
            }
            const bool stop = request.to_string_view() == "stop";
            server.send(zmq::buffer(std::string_view(kStatusReply)), zmq::send_flags::none);
            if (stop) {
                return;
            }
        }
    });
    zmq::socket_t client(context, zmq::socket_type::req);
    client.connect("inproc://busport-bench");
    zmq::message_t reply;
    for (auto _ : state) {
        client.send(zmq::buffer(std::string_view(kStatusRequest)), zmq::send_flags::none);
        if (!client.recv(reply, zmq::recv_flags::none)) {
            state.SkipWithError("no reply");
        }
    }
    client.send(zmq::buffer(std::string_view("stop")), zmq::send_flags::none);
    (void)client.recv(reply, zmq::recv_flags::none);
    serverThread.join();
}
BENCHMARK(BM_Request_ZmqInproc)->UseRealTime();
#endif

// Case 6: case 4 on several client threads at once, each with its own
// responder topic; every request's handler subscribes to the one agent
// event topic.
void BM_Request_Concurrent(benchmark::State& state) {
    const std::string topic = "request://Client/Service/Responder" + std::to_string(state.thread_index());
    DispatcherBusport responder;
    responder.registerCallback(&replyInPlace, MessageAddress(topic, kStatusRequest));
    const UUId suppliedId;
    for (auto _ : state) {
        requestOnce(state, topic, suppliedId);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Request_Concurrent)->ThreadRange(1, 8)->UseRealTime();

// What the machine gives N threads that share nothing, in the same run:
// each item builds, hashes and frees texts of a request's sizes on its own
// thread (the allocator's per-thread caches included), about as long as a
// same-thread request. Case 6's scaling is read against this one's: on a
// shared or hyperthreaded machine, 8 threads rarely get 8 times the work.
void BM_Request_ConcurrencyCeiling(benchmark::State& state) {
    const std::string topic = "request://Client/Service/Responder" + std::to_string(state.thread_index());
    std::size_t mixed = 0;
    for (auto _ : state) {
        for (int i = 0; i < 24; ++i) {
            std::string text = topic;
            text += static_cast<char>('a' + (i & 15));
            mixed += std::hash<std::string>()(text);
            benchmark::DoNotOptimize(text.data());
        }
    }
    benchmark::DoNotOptimize(mixed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Request_ConcurrencyCeiling)->ThreadRange(1, 8)->UseRealTime();

// Case 13: a service answering from a thread of its own, asked by N threads
// blocked in sendAndWait or by one thread with asyncSendAndWait keeping a
// window of requests outstanding. Items are requests answered.
const char kServiceTopic[] = "request://Client/Service/Threaded";
ThreadedResponder* sharedService = nullptr;

void startSharedService(const benchmark::State& /*state*/) { sharedService = new ThreadedResponder(kServiceTopic); }
void stopSharedService(const benchmark::State& /*state*/) {
    delete sharedService;
    sharedService = nullptr;
}

void BM_Request_BlockingThreads(benchmark::State& state) {
    const UUId suppliedId;
    for (auto _ : state) {
        requestOnce(state, kServiceTopic, suppliedId);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Request_BlockingThreads)
    ->Setup(startSharedService)
    ->Teardown(stopSharedService)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

// Arg requests outstanding at once (AsyncWindow::measure).
void BM_Request_AsyncOneThread(benchmark::State& state) { AsyncWindow(kServiceTopic, kStatusRequest).measure(state); }
BENCHMARK(BM_Request_AsyncOneThread)
    ->Setup(startSharedService)
    ->Teardown(stopSharedService)
    ->Arg(64)
    ->Arg(1000)
    ->UseRealTime();

}  // namespace
}  // namespace busport_bench
