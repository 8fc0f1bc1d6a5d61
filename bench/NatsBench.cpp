// NATS cases: busport across processes against the C client itself and
// against ZeroMQ, and what the NATS dispatcher adds to a local publish.
//
// The first case that needs it starts a nats-server on 127.0.0.1 and a peer
// process (busport_bench_nats_peer), which stay for the rest of the run:
//   8  request across processes: DispatcherHelper::sendAndWait to a busport
//      responder in the peer, against natsConnection_Request to a responder
//      of the C client's own in the same peer that sends its reply at once
//      (the floor of this path), to one with the client's default settings
//      (for reference), and ZeroMQ REQ/REP over tcp on loopback to the same
//      peer;
//   9  one-way messages per second from 1 and 8 publisher threads:
//      NatsDispatcher::publish against natsConnection_Publish of the same
//      bytes on a connection of the same settings (nobody subscribes, so
//      this measures what a publisher can send);
//   10 publish with only local sinks, by payload size: the NATS dispatcher
//      against the built-in hub (the difference is encoding and handing the
//      bytes to the client);
//   11 requests under load: 8 requester threads at once, each sending its
//      next request when its reply is in, through DispatcherHelper against
//      natsConnection_Request to the replier that sends at once; requests
//      per second and the latencies' p50 and p99;
//   12 one-way publish of a 64 KiB payload, nobody subscribed:
//      NatsDispatcher::publish against natsConnection_Publish of the same
//      bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <nats/nats.h>

#ifdef BUSPORT_BENCH_HAVE_ZMQ
#include <zmq.hpp>
#endif

#include "AsyncWindow.h"
#include "BenchSupport.h"
#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/NatsServer.h"

namespace busport_bench {
namespace {

const char kResponderTopic[] = "bench://responder";
const char kRawSubject[] = "bench.raw";
const char kRawBufferedSubject[] = "bench.raw.buffered";
const char kOneWayTopic[] = "bench://one-way";
const char kLocalTopic[] = "bench://local";  // subscribed in this process only
const std::int32_t kTimeoutSeconds = 5;

// A request as DispatcherHelper builds it, in its wire form: the raw and
// ZeroMQ cases send the same bytes.
std::string requestBytes() {
    CommonMessageProperties properties;
    properties.targetTopic = kResponderTopic;
    properties.messageType = "StatusRequest";
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    const LocalMessage message(properties);
    std::string bytes;
    std::string type;
    busport::detail::encodeMessage(message, PayloadCodecRegistry(), bytes, type);
    return bytes;
}

// The server, the peer and the connections, made once on first use and
// kept for the rest of the run.
class NatsWorld {
public:
    static NatsWorld& get() {
        static std::once_flag once;
        static std::unique_ptr<NatsWorld> world;
        std::call_once(once, [] { world.reset(new NatsWorld()); });
        return *world;
    }

    NatsWorld()
        : peer_(BUSPORT_BENCH_NATS_PEER, {server_.url()}, server_.directory() + "/peer.log", true),
          dispatcher_(options()),
          request_(requestBytes()) {
        std::string line;
        if (!peer_.readLine(line, std::chrono::seconds(20)) || line.rfind("zmq ", 0) != 0) {
            throw std::runtime_error("the bench peer did not start");
        }
        zmqEndpoint_ = line.substr(4);
        if (!peer_.waitForLine("ready", std::chrono::seconds(20))) {
            throw std::runtime_error("the bench peer did not start");
        }
        if (natsOptions_Create(&rawOptions_) != NATS_OK ||
            natsOptions_SetURL(rawOptions_, server_.url().c_str()) != NATS_OK ||
            natsConnection_Connect(&raw_, rawOptions_) != NATS_OK) {
            throw std::runtime_error("the raw client cannot connect");
        }
    }
    ~NatsWorld() {
        natsConnection_Destroy(raw_);
        natsOptions_Destroy(rawOptions_);
    }
    NatsWorld(const NatsWorld&) = delete;
    NatsWorld& operator=(const NatsWorld&) = delete;

    NatsDispatcher& dispatcher() { return dispatcher_; }
    natsConnection* raw() { return raw_; }
    const std::string& request() const { return request_; }
    const std::string& zmqEndpoint() const { return zmqEndpoint_; }

private:
    NatsOptions options() const {
        NatsOptions options;
        options.servers.push_back(server_.url());
        options.name = "busport bench";
        return options;
    }

    busport_test::NatsServer server_;
    busport_test::ChildProcess peer_;
    NatsDispatcher dispatcher_;
    const std::string request_;
    std::string zmqEndpoint_;
    natsOptions* rawOptions_ = nullptr;
    natsConnection* raw_ = nullptr;
};

// Every NATS case's setup, which Google Benchmark runs on the main thread:
// the server and the peer die with the thread that started them (they are
// started with PR_SET_PDEATHSIG), and a multi-threaded case's threads end
// with its run.
void startNatsWorld(const benchmark::State& /*state*/) { NatsWorld::get(); }

// Installs the NATS dispatcher for one benchmark.
class Installed {
public:
    explicit Installed(MessageDispatcher& dispatcher) : previous_(MessageDispatcher::setInstance(&dispatcher)) {}
    ~Installed() { MessageDispatcher::setInstance(previous_); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    MessageDispatcher* previous_;
};

// Case 8: a request through the unchanged helper, answered in the peer.
void BM_Nats_RequestHelper(benchmark::State& state) {
    NatsWorld& world = NatsWorld::get();
    const Installed installed(world.dispatcher());
    const UUId suppliedId;
    for (auto _ : state) {
        const boost::shared_ptr<LocalMessage> reply = DispatcherHelper::sendAndWait(
            kResponderTopic, "StatusRequest", boost::shared_ptr<ISerializable>(), kTimeoutSeconds, suppliedId);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_Nats_RequestHelper)->Setup(startNatsWorld)->UseRealTime();

// The C client's own request to `subject`, between the same two processes.
void requestRaw(benchmark::State& state, const char* subject) {
    NatsWorld& world = NatsWorld::get();
    const std::string& request = world.request();
    for (auto _ : state) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, world.raw(), subject, request.data(), static_cast<int>(request.size()),
                                   kTimeoutSeconds * 1000) != NATS_OK) {
            state.SkipWithError("no reply");
            break;
        }
        natsMsg_Destroy(reply);
    }
}

// Case 8 floor: answered by a responder that sends its reply at once.
void BM_Nats_RequestRaw(benchmark::State& state) { requestRaw(state, kRawSubject); }
BENCHMARK(BM_Nats_RequestRaw)->Setup(startNatsWorld)->UseRealTime();

// Case 8, for reference: answered by a responder with the client's default
// settings, as most code using the client writes it.
void BM_Nats_RequestRawBuffered(benchmark::State& state) { requestRaw(state, kRawBufferedSubject); }
BENCHMARK(BM_Nats_RequestRawBuffered)->Setup(startNatsWorld)->UseRealTime();

#ifdef BUSPORT_BENCH_HAVE_ZMQ
// Case 8 peer: ZeroMQ REQ/REP over tcp on loopback, to the same peer.
void BM_Nats_RequestZmqTcp(benchmark::State& state) {
    NatsWorld& world = NatsWorld::get();
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(world.zmqEndpoint());
    const std::string& request = world.request();
    for (auto _ : state) {
        socket.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply)) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_Nats_RequestZmqTcp)->Setup(startNatsWorld)->UseRealTime();
#endif

// Publishes `message` through the NATS dispatcher, once per iteration.
void publishThroughNats(benchmark::State& state, const boost::shared_ptr<LocalMessage>& message) {
    NatsDispatcher& dispatcher = NatsWorld::get().dispatcher();
    for (auto _ : state) {
        if (dispatcher.publish(message) != 0) {
            state.SkipWithError("publish refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Publishes the wire bytes of `message` with the C client, once per
// iteration, to the subject the dispatcher would send it to.
void publishRaw(benchmark::State& state, const LocalMessage& message) {
    NatsWorld& world = NatsWorld::get();
    std::string bytes;
    std::string type;
    busport::detail::encodeMessage(message, PayloadCodecRegistry(), bytes, type);
    const std::string subject = busport::detail::subjectForTopic(message.getTargetTopic());
    for (auto _ : state) {
        if (natsConnection_Publish(world.raw(), subject.c_str(), bytes.data(), static_cast<int>(bytes.size())) !=
            NATS_OK) {
            state.SkipWithError("publish refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Case 9: one-way messages through the NATS dispatcher.
void BM_Nats_OneWay(benchmark::State& state) { publishThroughNats(state, makeMessage(kOneWayTopic, kAgentStarted)); }
BENCHMARK(BM_Nats_OneWay)->Setup(startNatsWorld)->UseRealTime()->Threads(1)->Threads(8);

// Case 9 floor: the same message's bytes through the C client.
void BM_Nats_OneWayRaw(benchmark::State& state) { publishRaw(state, *makeMessage(kOneWayTopic, kAgentStarted)); }
BENCHMARK(BM_Nats_OneWayRaw)->Setup(startNatsWorld)->UseRealTime()->Threads(1)->Threads(8);

// What a host pays to read the counters (NatsDispatcher::statistics()): the
// sum of the per-thread slots and three short locks, while the dispatcher
// is idle.
void BM_Nats_Statistics(benchmark::State& state) {
    NatsDispatcher& dispatcher = NatsWorld::get().dispatcher();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dispatcher.statistics());
    }
}
BENCHMARK(BM_Nats_Statistics)->Setup(startNatsWorld);

// A message to `topic` with a StatusReport whose text is `size` bytes.
boost::shared_ptr<LocalMessage> statusReport(const char* topic, std::int64_t size) {
    const boost::shared_ptr<LocalMessage> message = makeMessage(topic, kAgentStarted);
    message->setPayload(boost::make_shared<StatusReportPayload>(0, std::string(static_cast<std::size_t>(size), 'x')));
    return message;
}

// Case 10: one delivery to a local adapter, with a StatusReport whose text
// is state.range(0) bytes, through `dispatcher`.
void publishLocally(benchmark::State& state, MessageDispatcher& dispatcher) {
    const Installed installed(dispatcher);
    DispatcherBusport adapter;
    adapter.registerCallback(&onMessage, MessageAddress(kLocalTopic, kAgentStarted));
    const boost::shared_ptr<LocalMessage> message = statusReport(kLocalTopic, state.range(0));
    for (auto _ : state) {
        dispatcher.publish(message);
    }
}

void BM_Nats_LocalPublish(benchmark::State& state) { publishLocally(state, NatsWorld::get().dispatcher()); }
BENCHMARK(BM_Nats_LocalPublish)->Setup(startNatsWorld)->Arg(16)->Arg(1024)->Arg(65536);

void BM_Hub_LocalPublish(benchmark::State& state) { publishLocally(state, *MessageDispatcher::getInstance()); }
BENCHMARK(BM_Hub_LocalPublish)->Arg(16)->Arg(1024)->Arg(65536);

const int kLoadThreads = 8;
const int kRequestsPerThread = 100;

// The latency below which `share` of the sorted `latencies` lie.
double percentile(const std::vector<double>& latencies, double share) {
    const std::size_t index = static_cast<std::size_t>(share * static_cast<double>(latencies.size() - 1));
    return latencies[index];
}

// Case 11: each iteration runs kLoadThreads threads that send
// kRequestsPerThread requests each, one after another, with `request`
// (true when the reply came). Reports all requests per second and the
// p50 and p99 of every request's latency over the whole run, in
// microseconds.
template <typename Request>
void requestUnderLoad(benchmark::State& state, const Request& request) {
    std::vector<double> latencies;
    for (auto _ : state) {
        std::vector<std::vector<double>> measured(kLoadThreads);
        std::atomic<bool> failed{false};
        std::vector<std::thread> requesters;
        for (int t = 0; t < kLoadThreads; ++t) {
            requesters.emplace_back([&request, &failed, &mine = measured[static_cast<std::size_t>(t)]] {
                mine.reserve(kRequestsPerThread);
                for (int i = 0; i < kRequestsPerThread && !failed.load(std::memory_order_relaxed); ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    if (!request()) {
                        failed.store(true, std::memory_order_relaxed);
                        return;
                    }
                    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
                    mine.push_back(took.count());
                }
            });
        }
        for (std::thread& requester : requesters) {
            requester.join();
        }
        if (failed.load()) {
            state.SkipWithError("no reply");
            break;
        }
        for (const std::vector<double>& mine : measured) {
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = percentile(latencies, 0.50);
        state.counters["p99_us"] = percentile(latencies, 0.99);
    }
}

// Case 11: the unchanged helper, answered by the busport sink in the peer.
void BM_Nats_RequestsUnderLoad(benchmark::State& state) {
    NatsWorld& world = NatsWorld::get();
    const Installed installed(world.dispatcher());
    const UUId suppliedId;
    requestUnderLoad(state, [&suppliedId] {
        return DispatcherHelper::sendAndWait(kResponderTopic, "StatusRequest", boost::shared_ptr<ISerializable>(),
                                             kTimeoutSeconds, suppliedId) != nullptr;
    });
}
BENCHMARK(BM_Nats_RequestsUnderLoad)->Setup(startNatsWorld)->UseRealTime()->MinTime(0.2);

// Case 11 floor: natsConnection_Request on one shared connection, answered
// by the replier that sends at once.
void BM_Nats_RequestsUnderLoadRaw(benchmark::State& state) {
    NatsWorld& world = NatsWorld::get();
    requestUnderLoad(state, [&world] {
        natsMsg* reply = nullptr;
        const std::string& bytes = world.request();
        if (natsConnection_Request(&reply, world.raw(), kRawSubject, bytes.data(), static_cast<int>(bytes.size()),
                                   kTimeoutSeconds * 1000) != NATS_OK) {
            return false;
        }
        natsMsg_Destroy(reply);
        return true;
    });
}
BENCHMARK(BM_Nats_RequestsUnderLoadRaw)->Setup(startNatsWorld)->UseRealTime()->MinTime(0.2);

// Case 12: a large one-way message through the NATS dispatcher.
void BM_Nats_PublishLarge(benchmark::State& state) {
    publishThroughNats(state, statusReport(kOneWayTopic, state.range(0)));
}
BENCHMARK(BM_Nats_PublishLarge)->Setup(startNatsWorld)->Arg(65536);

// Case 12 floor: its bytes through the C client.
void BM_Nats_PublishLargeRaw(benchmark::State& state) {
    publishRaw(state, *statusReport(kOneWayTopic, state.range(0)));
}
BENCHMARK(BM_Nats_PublishLargeRaw)->Setup(startNatsWorld)->Arg(65536);

// Case 13 across processes: N threads blocked in sendAndWait, or one thread
// with asyncSendAndWait keeping a window of requests outstanding, all
// answered by the busport sink in the peer. The dispatcher is installed by
// the setup, once for all threads of a case.
Installed* installedForThreads = nullptr;

void installNatsWorld(const benchmark::State& state) {
    startNatsWorld(state);
    installedForThreads = new Installed(NatsWorld::get().dispatcher());
}
void uninstallNatsWorld(const benchmark::State& /*state*/) {
    delete installedForThreads;
    installedForThreads = nullptr;
}

void BM_Nats_BlockingThreads(benchmark::State& state) {
    const UUId suppliedId;
    for (auto _ : state) {
        if (!DispatcherHelper::sendAndWait(kResponderTopic, "StatusRequest", boost::shared_ptr<ISerializable>(),
                                           kTimeoutSeconds, suppliedId)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nats_BlockingThreads)
    ->Setup(installNatsWorld)
    ->Teardown(uninstallNatsWorld)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

// Arg requests outstanding at once (AsyncWindow::measure).
void BM_Nats_AsyncOneThread(benchmark::State& state) { AsyncWindow(kResponderTopic, "StatusRequest").measure(state); }
BENCHMARK(BM_Nats_AsyncOneThread)
    ->Setup(installNatsWorld)
    ->Teardown(uninstallNatsWorld)
    ->Arg(64)
    ->Arg(1000)
    ->UseRealTime();

}  // namespace
}  // namespace busport_bench
