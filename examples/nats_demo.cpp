// busport across processes: the same adapter and helper as in demo.cpp, with
// a NatsDispatcher installed in each process. scripts/demo nats starts a
// local nats-server and three processes of this program:
//
//   busport_nats_demo responder URL   a service answering "Query" requests
//   busport_nats_demo agent URL       the agent, which announces its shutdown
//   busport_nats_demo client URL      a client that sends, asks and waits
//
// The client sends a one-way message, asks the service (in another process)
// and gets its answer, asks a topic nobody serves and times out, and finally
// waits without a time limit until the agent (a third process) publishes
// "AgentShutdown". Every process says what happens as it goes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#else
#include <pthread.h>
#endif

#include "busport/busport.h"
#include "busport/nats/NatsDispatcher.h"

namespace {

using MessagePtr = boost::shared_ptr<LocalMessage>;

const char kInventory[] = "service://inventory";
const char kPlanning[] = "service://planning";  // nobody serves this topic
constexpr const auto& kAgentEvents = RequestTopics::AGENT_EVENT_TOPIC;
const char kClientEvents[] = "demo://client";

std::string role;

void say(const std::string& line) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    std::cout << role << ": " << line << std::endl;
}

// A message that names its sender; a request also carries a private reply
// topic, on which the answer is published.
MessagePtr makeMessage(const std::string& topic, const std::string& type, bool request = false) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    properties.senderName = role;
    if (request) {
        properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    }
    return boost::make_shared<LocalMessage>(properties);
}

MessagePtr makeRequest(const std::string& topic, const std::string& type) { return makeMessage(topic, type, true); }

std::string outcome(BusportStatus status, const MessagePtr& reply) {
    std::string text = status == STATUS_OK ? "STATUS_OK" : "STATUS_FAILED";
    if (!reply) {
        return text + ", no reply";
    }
    text += ", reply " + reply->getMessageType() + " from " + reply->getProperties().senderName;
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
    if (report) {
        text += " carrying {code " + std::to_string(report->getCode()) + ", \"" + report->getMessage() + "\"}";
    }
    return text;
}

#ifdef _WIN32
// Windows has no signals to wait for: there a long-running role stops when its
// standard input ends (scripts/demo closes it to stop the role). A thread of
// its own reads it to the end; the object it tells is never destroyed, so
// that the thread, still reading when the program exits, never outlives it.
// tests/nats/peer/NatsPeer.cpp keeps its own copy of this code, as of the POSIX
// wait below: a change to how either waits belongs in both.
class InputEnd {
public:
    static InputEnd& instance() {
        static InputEnd* const end = new InputEnd;
        return *end;
    }
    bool within(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_changed_.wait_for(lock, wait, [this] { return ended_; });
    }

private:
    InputEnd() {
        std::thread([this] {
            // ReadFile, not the C library's stdin: its lock, held by a
            // blocked read, would hold up the library's flush at exit.
            const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
            char buffer[256];
            DWORD got = 0;
            while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            ended_changed_.notify_all();
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

bool stopRequestedWithin(std::chrono::milliseconds wait) { return InputEnd::instance().within(wait); }
#else
// SIGINT and SIGTERM end the long-running roles; they are blocked on every
// thread and taken by the main thread with sigtimedwait. The test peer
// (tests/nats/peer/NatsPeer.cpp) waits the same way with the same two
// functions: this copy is kept so that the example reads on its own, and a
// change to how either waits belongs in both.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

bool stopRequestedWithin(std::chrono::milliseconds wait) {
    const sigset_t signals = stopSignals();
    const timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
    return sigtimedwait(&signals, nullptr, &timeout) > 0;
}
#endif

int runResponder() {
    DispatcherBusport busport;
    // Registered first thing: a message delivered before registerCallback
    // returns may miss its callback.
    busport.registerCallback(
        [](MessagePtr message) { say("Restock from " + message->getProperties().senderName + " received"); },
        MessageAddress(kInventory, "Restock"));
    busport.registerCallback(
        [&busport](MessagePtr request) {
            say("Query from " + request->getProperties().senderName + ", answering on " + request->getReplyTopic());
            MessagePtr reply = makeMessage(request->getReplyTopic(), "QueryResult");
            reply->setPayload(boost::make_shared<StatusReportPayload>(0, "12 crates in stock"));
            busport.send(reply);
        },
        MessageAddress(kInventory, "Query"));
    say("ready, serving " + std::string(kInventory));
    stopRequestedWithin(std::chrono::minutes(5));
    return 0;
}

int runAgent() {
    std::atomic<bool> clientWaits{false};
    std::atomic<bool> clientReleased{false};
    DispatcherBusport busport;
    busport.registerCallback([&clientWaits](MessagePtr) { clientWaits.store(true); },
                             MessageAddress(kClientEvents, "WaitingForShutdown"));
    busport.registerCallback([&clientReleased](MessagePtr) { clientReleased.store(true); },
                             MessageAddress(kClientEvents, "Released"));
    say("ready, watching " + std::string(kClientEvents));
    // Up to a minute: until the client waits, then until it is released.
    bool announcing = false;
    for (int tick = 0; tick < 1200 && !clientReleased.load(); ++tick) {
        if (clientWaits.load()) {
            if (!announcing) {
                say("the client waits: publishes AgentShutdown on " + std::string(kAgentEvents));
                announcing = true;
            }
            // An announcement releases only a request already waiting, so
            // it is repeated until the client has let go.
            busport.send(makeMessage(kAgentEvents, RequestTopics::AGENT_SHUTDOWN));
        }
        if (stopRequestedWithin(std::chrono::milliseconds(50))) {
            return 0;
        }
    }
    say(clientReleased.load() ? "the client was released" : "gave up: the client never waited");
    return clientReleased.load() ? 0 : 1;
}

std::string secondsSince(std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", elapsed.count());
    return text;
}

int runClient() {
    DispatcherBusport client;
    BusportStatus status = STATUS_FAILED;

    say("1. sends Restock to " + std::string(kInventory) + ", a one-way message to the other process");
    client.send(makeMessage(kInventory, "Restock"));

    say("2. asks " + std::string(kInventory) + " for a Query, answered by the responder process");
    MessagePtr reply = client.sendAndWait(makeRequest(kInventory, "Query"), 5, status);
    say("   " + outcome(status, reply));

    say("3. asks " + std::string(kPlanning) + ", which nobody serves, with a timeout of 1 second");
    auto start = std::chrono::steady_clock::now();
    reply = client.sendAndWait(makeRequest(kPlanning, "Forecast"), 1, status);
    say("   after " + secondsSince(start) + ", " + outcome(status, reply));

    say("4. asks again without time limit, until the agent process announces its shutdown");
    start = std::chrono::steady_clock::now();
    client.send(makeMessage(kClientEvents, "WaitingForShutdown"));
    reply = client.sendAndWait(makeRequest(kPlanning, "Forecast"), MessageHandler::NO_TIMEOUT, status);
    say("   after " + secondsSince(start) + ", " + outcome(status, reply));
    client.send(makeMessage(kClientEvents, "Released"));
    return status == STATUS_FAILED && !reply ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " responder|agent|client nats://HOST:PORT\n";
        return 2;
    }
    role = argv[1];
#ifndef _WIN32
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
    try {
        NatsOptions options;
        options.servers.push_back(argv[2]);
        options.name = "busport demo " + role;
        NatsDispatcher dispatcher(options);
        // The host installs the dispatcher for its components; destroying it
        // puts the previous one back.
        dispatcher.install();
        int status = 2;
        if (role == "responder") {
            status = runResponder();
        } else if (role == "agent") {
            status = runAgent();
        } else if (role == "client") {
            status = runClient();
        } else {
            std::cerr << "unknown role " << role << "\n";
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << role << ": " << error.what() << "\n";
        return 1;
    }
}
