// The other process of the NATS tests: a host with its own NatsDispatcher,
// using the unchanged adapter and helper, in one of a few roles. It prints
// "ready" once it is connected and subscribed, runs until SIGINT or SIGTERM
// (on Windows: until its standard input ends) or until its role is done,
// and exits 0 when all went well.
//
//   busport_nats_peer respond URL TOPIC
//       answers every "Request" on TOPIC with a "Reply" on its reply topic
//       that carries the request's identity (suppliedId, intProperty, and a
//       StatusReport with the same code); passes every "Event" on TOPIC on
//       to "events://from-peer" as "EventSeen" with the same intProperty.
//   busport_nats_peer member URL TOPIC GROUP NAME
//       serves TOPIC as a member of the queue group GROUP: answers every
//       "Request" with a "Reply" that carries its intProperty and a
//       StatusReport with that number as its code and NAME as its message,
//       and for every "Request" or "Event" it handles publishes a "Handled"
//       with the same intProperty and StatusReport on "events://handled".
//   busport_nats_peer watch URL TOPIC
//       a plain subscriber of TOPIC: passes every message on it on to
//       "events://watched" as "Watched" with the same intProperty.
//   busport_nats_peer publish URL TOPIC
//       publishes "Event" on TOPIC every 5 ms, numbered from 0 in intProperty.
//   busport_nats_peer flood URL TOPIC
//       publishes "Event" on TOPIC two every millisecond, numbered from 0 in
//       intProperty, at most 120,000 of them.
//   busport_nats_peer shutdown URL
//       publishes "AgentShutdown" on the agent event topic every 10 ms.
//   busport_nats_peer wait URL TOPIC
//       prints "waiting", sends a request to TOPIC with a 60 s timeout, then
//       prints "released" and exits when the wait ends without a reply.
//   busport_nats_peer ask URL TOPIC NUMBER
//       prints "ready", sends a "Request" with NUMBER in intProperty to TOPIC
//       and prints "answered ID NUMBER CODE MESSAGE" from the reply (its
//       suppliedId, intProperty and StatusReport), or "unanswered" after
//       10 s; ID is the request's own suppliedId on a line "asked ID" first.
//
// Every role gives up by itself after a minute, so that a test that dies
// early leaves nothing running for long (the peer also dies with its test).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#endif

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/RequestTopics.h"

namespace {

using MessagePtr = boost::shared_ptr<LocalMessage>;

constexpr const auto& kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;
const auto kLifetime = std::chrono::seconds(60);

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

MessagePtr makeMessage(const std::string& topic, const std::string& type) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    return boost::make_shared<LocalMessage>(properties);
}

#ifdef _WIN32
// Windows has no signals to wait for: there a peer stops when its
// standard input ends (ChildProcess closes it to stop the peer). A thread of
// its own reads it to the end; the object it tells is never destroyed, so
// that the thread, still reading when the program exits, never outlives it.
// examples/nats_demo.cpp keeps its own copy of this code, as of the POSIX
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
// SIGINT and SIGTERM end the peer; they are blocked on every thread and
// taken by the main thread with sigtimedwait. examples/nats_demo.cpp keeps
// its own copy of these two functions, so that the example reads on its own:
// a change to how the peer waits belongs in both.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

bool stopRequestedWithin(std::chrono::milliseconds wait) {
    const sigset_t signals = stopSignals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
    return sigtimedwait(&signals, nullptr, &timeout) > 0;
}
#endif

// Answers requests and passes events on: a sink of its own, which needs no
// table of callbacks.
class Responder : public IMessageSink {
public:
    explicit Responder(const std::string& topic) { MessageDispatcher::getInstance()->subscribe(this, topic); }
    ~Responder() override { endSubscriptions(); }

    void receiveMessage(MessagePtr message) override {
        CommonMessageProperties properties;
        properties.intProperty = message->getProperties().intProperty;
        boost::shared_ptr<ISerializable> payload;
        if (message->getMessageType() == "Request") {
            properties.targetTopic = message->getReplyTopic();
            properties.messageType = "Reply";
            properties.suppliedId = message->getProperties().suppliedId;
            payload = boost::make_shared<StatusReportPayload>(properties.intProperty,
                                                              "answer to " + properties.suppliedId.getValue());
        } else if (message->getMessageType() == "Event") {
            properties.targetTopic = "events://from-peer";
            properties.messageType = "EventSeen";
        } else {
            return;
        }
        const MessagePtr answer = boost::make_shared<LocalMessage>(properties);
        answer->setPayload(payload);
        busport.send(answer);
    }

private:
    DispatcherBusport busport;  // for sending only
};

// Serves a grouped topic and reports each message it handles.
class Member : public IMessageSink {
public:
    Member(const std::string& topic, std::string name) : name_(std::move(name)) {
        MessageDispatcher::getInstance()->subscribe(this, topic);
    }
    ~Member() override { endSubscriptions(); }

    void receiveMessage(MessagePtr message) override {
        const std::int32_t number = message->getProperties().intProperty;
        const bool request = message->getMessageType() == "Request";
        if (!request && message->getMessageType() != "Event") {
            return;
        }
        if (request) {
            send(message->getReplyTopic(), "Reply", number);
        }
        send("events://handled", "Handled", number);
    }

private:
    void send(const std::string& topic, const char* type, std::int32_t number) {
        CommonMessageProperties properties;
        properties.targetTopic = topic;
        properties.messageType = type;
        properties.intProperty = number;
        const MessagePtr message = boost::make_shared<LocalMessage>(properties);
        message->setPayload(boost::make_shared<StatusReportPayload>(number, name_));
        busport.send(message);
    }

    const std::string name_;
    DispatcherBusport busport;  // for sending only
};

// Passes on every message on its topic.
class Watcher : public IMessageSink {
public:
    explicit Watcher(const std::string& topic) { MessageDispatcher::getInstance()->subscribe(this, topic); }
    ~Watcher() override { endSubscriptions(); }

    void receiveMessage(MessagePtr message) override {
        CommonMessageProperties properties;
        properties.targetTopic = "events://watched";
        properties.messageType = "Watched";
        properties.intProperty = message->getProperties().intProperty;
        busport.send(boost::make_shared<LocalMessage>(properties));
    }

private:
    DispatcherBusport busport;  // for sending only
};

int member(const std::string& topic, const std::string& name) {
    Member serving(topic, name);
    say("ready");
    stopRequestedWithin(kLifetime);
    return 0;
}

int watch(const std::string& topic) {
    Watcher watcher(topic);
    say("ready");
    stopRequestedWithin(kLifetime);
    return 0;
}

int respond(const std::string& topic) {
    Responder responder(topic);
    say("ready");
    stopRequestedWithin(kLifetime);
    return 0;
}

int publish(const std::string& topic) {
    DispatcherBusport busport;
    say("ready");
    for (int number = 0;; ++number) {
        CommonMessageProperties properties;
        properties.targetTopic = topic;
        properties.messageType = "Event";
        properties.intProperty = number;
        busport.send(boost::make_shared<LocalMessage>(properties));
        if (stopRequestedWithin(std::chrono::milliseconds(5)) || number > 12000) {
            return 0;
        }
    }
}

int flood(const std::string& topic) {
    DispatcherBusport busport;
    say("ready");
    for (int number = 0; number < 120000;) {
        for (int inBatch = 0; inBatch < 2; ++inBatch, ++number) {
            CommonMessageProperties properties;
            properties.targetTopic = topic;
            properties.messageType = "Event";
            properties.intProperty = number;
            busport.send(boost::make_shared<LocalMessage>(properties));
        }
        if (stopRequestedWithin(std::chrono::milliseconds(1))) {
            break;
        }
    }
    return 0;
}

int shutdown() {
    DispatcherBusport busport;
    say("ready");
    for (int round = 0; round < 6000; ++round) {
        busport.send(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
        if (stopRequestedWithin(std::chrono::milliseconds(10))) {
            break;
        }
    }
    return 0;
}

int wait(const std::string& topic) {
    say("ready");
    say("waiting");
    const MessagePtr reply =
        DispatcherHelper::sendAndWait(topic, "Request", boost::shared_ptr<ISerializable>(), 60, UUId());
    say(reply ? "answered" : "released");
    return 0;
}

int ask(const std::string& topic, std::int32_t number) {
    say("ready");
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = "Request";
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    properties.intProperty = number;
    std::printf("asked %s\n", properties.suppliedId.getValue().c_str());
    std::fflush(stdout);
    DispatcherBusport busport;
    BusportStatus status = STATUS_FAILED;
    const MessagePtr reply = busport.sendAndWait(boost::make_shared<LocalMessage>(properties), 10, status);
    const auto report = reply ? boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload()) : nullptr;
    if (status != STATUS_OK || !report) {
        say("unanswered");
        return 1;
    }
    std::printf("answered %s %d %d %s\n", reply->getProperties().suppliedId.getValue().c_str(),
                static_cast<int>(reply->getProperties().intProperty), static_cast<int>(report->getCode()),
                report->getMessage().c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s respond|member|watch|publish|flood|shutdown|wait|ask URL [TOPIC [NUMBER | GROUP "
                     "NAME]]\n",
                     argv[0]);
        return 2;
    }
#ifndef _WIN32
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
    const std::string role = argv[1];
    const std::string topic = argc > 3 ? argv[3] : "";
    try {
        NatsOptions options;
        options.servers.push_back(argv[2]);
        options.name = "busport_nats_peer " + role;
        options.reconnectWaitMilliseconds = 20;
        if (role == "member" && argc > 5) {
            options.queueGroups[topic] = argv[4];
        }
        NatsDispatcher dispatcher(options);
        MessageDispatcher* const previous = MessageDispatcher::setInstance(&dispatcher);
        int status = 2;
        if (role == "respond") {
            status = respond(topic);
        } else if (role == "member" && argc > 5) {
            status = member(topic, argv[5]);
        } else if (role == "watch") {
            status = watch(topic);
        } else if (role == "publish") {
            status = publish(topic);
        } else if (role == "flood") {
            status = flood(topic);
        } else if (role == "shutdown") {
            status = shutdown();
        } else if (role == "wait") {
            status = wait(topic);
        } else if (role == "ask" && argc > 4) {
            status = ask(topic, static_cast<std::int32_t>(std::strtol(argv[4], nullptr, 10)));
        } else {
            std::fprintf(stderr, "unknown role %s\n", role.c_str());
        }
        MessageDispatcher::setInstance(previous);
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "busport_nats_peer: %s\n", error.what());
        return 1;
    }
}
