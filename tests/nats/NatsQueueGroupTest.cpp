// Work-sharing topics: processes that serve a topic in one queue group
// (NatsOptions::queueGroups) share its messages. Each message or request,
// from any process, members included, is handled by exactly one member; a
// plain subscriber still sees every one; a member that leaves, closes or is
// killed leaves the work to the others, losing at most what was on its way
// to it. The members and the plain subscriber are busport_nats_peer
// processes ("member", "watch"), each reporting what it handled; the
// entries NatsOptions refuses are checked at construction.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/ChildProcess.h"

namespace {

using busport_test::becomesTrueWithin;
using busport_test::ChildProcess;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeNumbered;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;

const char kService[] = "service://inventory";
const char kGroup[] = "inventory";
const char kHandled[] = "events://handled";
const char kWatched[] = "events://watched";

NatsOptions memberOptions(const NatsServer& server) {
    NatsOptions options = optionsFor(server);
    options.queueGroups[kService] = kGroup;
    return options;
}

// How often each number was seen on `messages`, and who reported it (the
// StatusReport's message, when there is one).
struct Tally {
    explicit Tally(const std::vector<MessagePtr>& messages) {
        for (const MessagePtr& message : messages) {
            const std::int32_t number = message->getProperties().intProperty;
            ++times[number];
            const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(message->getPayload());
            if (report) {
                by[number] = report->getMessage();
            }
        }
    }
    // The numbers in [first, last) not seen exactly once, for a failure's text.
    std::string notOnce(std::int32_t first, std::int32_t last) const {
        std::string wrong;
        for (std::int32_t number = first; number < last; ++number) {
            const auto seen = times.find(number);
            const int count = seen == times.end() ? 0 : seen->second;
            if (count != 1) {
                wrong += " " + std::to_string(number) + "x" + std::to_string(count);
            }
        }
        return wrong;
    }

    std::map<std::int32_t, int> times;
    std::map<std::int32_t, std::string> by;
};

// One request's outcome.
struct Answer {
    bool answered = false;
    std::string member;  // who answered
    Clock::time_point sent;
    Clock::duration took{};
};

// Sends a "Request" numbered `number` to the service and waits up to
// `timeoutSeconds` for its reply, which must carry the number back.
Answer ask(DispatcherBusport& adapter, std::int32_t number, int timeoutSeconds) {
    CommonMessageProperties properties;
    properties.targetTopic = kService;
    properties.messageType = "Request";
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    properties.intProperty = number;
    Answer answer;
    answer.sent = Clock::now();
    BusportStatus status = STATUS_FAILED;
    const MessagePtr reply = adapter.sendAndWait(boost::make_shared<LocalMessage>(properties), timeoutSeconds, status);
    answer.took = Clock::now() - answer.sent;
    const auto report = reply ? boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload()) : nullptr;
    if (status == STATUS_OK && report && reply->getProperties().intProperty == number && report->getCode() == number) {
        answer.answered = true;
        answer.member = report->getMessage();
    }
    return answer;
}

// `count` requests numbered from 0, from `threads` threads at once, each
// with its own adapter; answers[n] is request n's. `answered` counts the
// answered ones as they come.
std::vector<Answer> askConcurrently(int count, int threads, int timeoutSeconds, std::atomic<int>& answered) {
    std::vector<Answer> answers(static_cast<std::size_t>(count));
    std::vector<std::thread> askers;
    for (int thread = 0; thread < threads; ++thread) {
        askers.emplace_back([&, thread] {
            DispatcherBusport adapter;
            // A thread stops after three unanswered requests in a row: the
            // group has stopped answering, the test fails on the requests
            // left unasked, and it does not wait out every timeout.
            int unansweredInARow = 0;
            for (int number = thread; number < count && unansweredInARow < 3; number += threads) {
                Answer& answer = answers[static_cast<std::size_t>(number)];
                answer = ask(adapter, number, timeoutSeconds);
                if (answer.answered) {
                    answered.fetch_add(1);
                }
                unansweredInARow = answer.answered ? 0 : unansweredInARow + 1;
            }
        });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    return answers;
}

class NatsQueueGroupTest : public ::testing::Test {
protected:
    // Starts a peer; it is connected and subscribed when this returns.
    std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& arguments, const std::string& name) {
        std::unique_ptr<ChildProcess> peer(
            new ChildProcess(BUSPORT_NATS_PEER, arguments, server.directory() + "/peer-" + name + ".log", true));
        EXPECT_TRUE(peer->waitForLine("ready", kPatience)) << "the peer " << name << " did not start";
        return peer;
    }
    std::unique_ptr<ChildProcess> startMember(const std::string& name) {
        return startPeer({"member", server.url(), kService, kGroup, name}, name);
    }

    NatsServer server;
};

TEST_F(NatsQueueGroupTest, ThreeMembersShareTheRequestsAndEachIsAnsweredByOne) {
    NatsDispatcher requester(optionsFor(server));
    const ScopedDispatcher installed(&requester);
    CollectingSink handled(requester, {kHandled});
    const std::vector<std::string> names = {"a", "b", "c"};
    std::vector<std::unique_ptr<ChildProcess>> members;
    for (const std::string& name : names) {
        members.push_back(startMember(name));
    }

    constexpr int kRequests = 3000;
    std::atomic<int> answered{0};
    const std::vector<Answer> answers = askConcurrently(kRequests, 4, 10, answered);

    std::map<std::string, int> served;
    for (std::size_t number = 0; number < answers.size(); ++number) {
        ASSERT_TRUE(answers[number].answered) << "request " << number;
        ++served[answers[number].member];
    }
    for (const std::string& name : names) {
        EXPECT_GT(served[name], 0) << "member " << name << " served none";
    }
    // Every member reports each request it handled: a request handled by two
    // would show twice here, though its requester keeps only one reply.
    ASSERT_TRUE(handled.waitForCount(kRequests));
    const Tally tally(handled.received());
    EXPECT_EQ(tally.notOnce(0, kRequests), "");
    EXPECT_EQ(handled.count(), static_cast<std::size_t>(kRequests));
    for (std::size_t number = 0; number < answers.size(); ++number) {
        EXPECT_EQ(tally.by.at(static_cast<std::int32_t>(number)), answers[number].member) << "request " << number;
    }
}

// Killed while requests come: its socket closes, the server drops it from
// the group, and the other two answer every later request. Each asking
// thread can lose at most one request to it (one in flight when it died,
// or sent before the server noticed), which ends by its timeout.
TEST_F(NatsQueueGroupTest, AKilledMemberLosesOnlyTheRequestsOnTheirWayToIt) {
    NatsDispatcher requester(optionsFor(server));
    const ScopedDispatcher installed(&requester);
    CollectingSink handled(requester, {kHandled});
    auto a = startMember("a");
    auto b = startMember("b");
    auto c = startMember("c");

    constexpr int kRequests = 1200;
    constexpr int kThreads = 4;
    constexpr int kTimeoutSeconds = 2;
    std::atomic<int> answered{0};
    std::vector<Answer> answers;
    std::thread asking([&] { answers = askConcurrently(kRequests, kThreads, kTimeoutSeconds, answered); });
    const bool midway = becomesTrueWithin(kPatience, [&] { return answered.load() >= kRequests / 4; });
    c->kill();
    const Clock::time_point killed = Clock::now();
    asking.join();
    ASSERT_TRUE(midway);

    int lost = 0;
    std::map<std::string, int> servedBefore;
    std::map<std::string, int> servedAfter;
    for (std::size_t number = 0; number < answers.size(); ++number) {
        const Answer& answer = answers[number];
        if (!answer.answered) {
            ++lost;
            EXPECT_GE(answer.took, std::chrono::seconds(kTimeoutSeconds)) << "request " << number;
            EXPECT_LT(answer.took, kPatience) << "request " << number;
            continue;
        }
        ++(answer.sent < killed ? servedBefore : servedAfter)[answer.member];
    }
    EXPECT_LE(lost, kThreads);
    EXPECT_GT(servedBefore["c"], 0);
    EXPECT_GT(servedAfter["a"], 0);
    EXPECT_GT(servedAfter["b"], 0);

    // Reports of the last requests c handled may have died with it; no
    // request was handled twice.
    ASSERT_TRUE(handled.waitForCount(static_cast<std::size_t>(kRequests - lost - servedBefore["c"])));
    const Tally tally(handled.received());
    for (const auto& seen : tally.times) {
        EXPECT_EQ(seen.second, 1) << "request " << seen.first;
    }
}

// This process is a member too. Its own publishes and requests go through
// the server, which may pick this process or another member, each exactly
// once; delivered here as well, they would be handled twice. The watcher,
// which subscribes without the group, sees every one.
TEST_F(NatsQueueGroupTest, AMembersOwnMessagesAndRequestsAreHandledOnceAndAPlainSubscriberSeesAll) {
    NatsDispatcher member(memberOptions(server));
    const ScopedDispatcher installed(&member);
    CollectingSink handled(member, {kHandled});
    CollectingSink watched(member, {kWatched});
    // The member here answers as the peers' do.
    CollectingSink here(member, {kService});
    here.onMessage([&member](const MessagePtr& message) {
        if (message->getMessageType() == "Request") {
            const std::int32_t number = message->getProperties().intProperty;
            const MessagePtr reply = makeNumbered(message->getReplyTopic(), "Reply", number);
            reply->setPayload(boost::make_shared<StatusReportPayload>(number, "here"));
            member.publish(reply);
        }
    });
    auto a = startMember("a");
    auto b = startMember("b");
    auto watcher = startPeer({"watch", server.url(), kService}, "watcher");

    constexpr int kEvents = 300;
    constexpr int kRequests = 300;
    DispatcherBusport adapter;
    for (int number = 0; number < kEvents; ++number) {
        adapter.send(makeNumbered(kService, "Event", number));
    }
    int answeredHere = 0;
    for (int number = kEvents; number < kEvents + kRequests; ++number) {
        const Answer answer = ask(adapter, number, 10);
        ASSERT_TRUE(answer.answered) << "request " << number;
        answeredHere += answer.member == "here" ? 1 : 0;
    }

    constexpr std::size_t kAll = kEvents + kRequests;
    ASSERT_TRUE(watched.waitForCount(kAll));
    ASSERT_TRUE(becomesTrueWithin(kPatience, [&] { return handled.count() + here.count() >= kAll; }));
    const std::vector<MessagePtr> handledHere = here.received();
    std::vector<MessagePtr> all = handled.received();
    all.insert(all.end(), handledHere.begin(), handledHere.end());
    EXPECT_EQ(Tally(all).notOnce(0, static_cast<std::int32_t>(kAll)), "");
    EXPECT_EQ(Tally(watched.received()).notOnce(0, static_cast<std::int32_t>(kAll)), "");
    // The server picks this process for its own messages as for any other.
    EXPECT_GT(handledHere.size(), static_cast<std::size_t>(answeredHere));
    EXPECT_GT(answeredHere, 0);
}

// A member that leaves the group by its last sink's unsubscribe, or closes,
// takes no share of what is published once that has returned: the other
// member gets every later message.
TEST_F(NatsQueueGroupTest, AMemberThatLeavesOrClosesLeavesEveryLaterMessageToTheOthers) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "closes" : "leaves");
        NatsDispatcher sender(optionsFor(server));
        NatsDispatcher staying(memberOptions(server));
        auto leaving = std::make_unique<NatsDispatcher>(memberOptions(server));
        CollectingSink stayingSink(staying, {kService});
        CollectingSink leavingSink(*leaving, {kService});

        constexpr int kBatch = 200;
        for (int number = 0; number < kBatch; ++number) {
            ASSERT_EQ(sender.publish(makeNumbered(kService, "Event", number)), 0);
        }
        ASSERT_TRUE(becomesTrueWithin(kPatience, [&] { return stayingSink.count() + leavingSink.count() >= kBatch; }));
        EXPECT_GT(leavingSink.count(), 0U);
        const std::size_t leftWith = leavingSink.count();
        const std::size_t stayedWith = stayingSink.count();

        if (closes) {
            leavingSink.forgetDispatcher();
            leaving.reset();
        } else {
            ASSERT_EQ(leaving->unsubscribe(&leavingSink, ""), 0);
        }
        for (int number = kBatch; number < 2 * kBatch; ++number) {
            ASSERT_EQ(sender.publish(makeNumbered(kService, "Event", number)), 0);
        }
        ASSERT_TRUE(stayingSink.waitForCount(stayedWith + kBatch));
        EXPECT_EQ(leavingSink.count(), leftWith);
        EXPECT_EQ(Tally(stayingSink.received()).notOnce(kBatch, 2 * kBatch), "");
    }
}

// The server hands a joining member its share from the moment it has the
// subscription, before the member hears that it has: none of those may
// find nobody there.
TEST_F(NatsQueueGroupTest, AMemberThatJoinsWhileMessagesFlowLosesNoneOfThem) {
    NatsDispatcher sender(optionsFor(server));
    NatsDispatcher first(memberOptions(server));
    NatsDispatcher joining(memberOptions(server));
    CollectingSink firstSink(first, {kService});
    CollectingSink joiningSink(joining);
    std::atomic<bool> joined{false};
    std::atomic<int> sent{0};
    std::thread publishing([&] {
        // Until a good while after the join.
        int afterJoin = 0;
        for (int number = 0; number < 200000 && afterJoin < 2000; ++number) {
            if (sender.publish(makeNumbered(kService, "Event", number)) != 0) {
                break;
            }
            sent.store(number + 1);
            afterJoin += joined.load() ? 1 : 0;
        }
    });
    EXPECT_TRUE(becomesTrueWithin(kPatience, [&] { return firstSink.count() >= 100; }));
    EXPECT_EQ(joiningSink.subscribe(kService), 0);
    joined.store(true);
    publishing.join();

    const auto total = static_cast<std::size_t>(sent.load());
    ASSERT_TRUE(becomesTrueWithin(kPatience, [&] { return firstSink.count() + joiningSink.count() >= total; }));
    std::vector<MessagePtr> all = firstSink.received();
    const std::vector<MessagePtr> ofTheJoining = joiningSink.received();
    all.insert(all.end(), ofTheJoining.begin(), ofTheJoining.end());
    EXPECT_EQ(Tally(all).notOnce(0, static_cast<std::int32_t>(total)), "");
    EXPECT_GT(ofTheJoining.size(), 0U);
}

TEST_F(NatsQueueGroupTest, EntriesThatCannotBeGroupedAreRefusedAtConstruction) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {RequestTopics::AGENT_EVENT_TOPIC, "agents"},
        {std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "abc", "replies"},
        {RequestTopics::REPLY_TOPIC_PREFIX, "replies"},
        {kService, ""},
        {kService, "two words"},
        {kService, "line\r\nPUB busport.t.x 1"},
        {kService, "tab\there"},
        {kService, "wild*"},
        {kService, ">"},
        {kService, ".leading"},
        {kService, "trailing."},
        {kService, "two..dots"},
        {kService, "caf\xC3\xA9"},
        {kService, std::string(256, 'g')},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE("\"" + entry.first + "\" -> \"" + entry.second + "\"");
        NatsOptions options = optionsFor(server);
        options.queueGroups[entry.first] = entry.second;
        options.queueGroups["service://fine"] = "fine";
        try {
            NatsDispatcher dispatcher(options);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("\"" + entry.first + "\""), std::string::npos) << error.what();
        }
    }
}

// The names accepted are ones the server takes: a message on each topic
// reaches its member.
TEST_F(NatsQueueGroupTest, EveryAcceptedNameFormIsAQueueGroupTheServerTakes) {
    const std::vector<std::string> names = {"inventory", "inventory.v2.eu", "a-b_C9", std::string(255, 'g')};
    NatsOptions options = optionsFor(server);
    for (std::size_t i = 0; i < names.size(); ++i) {
        options.queueGroups["service://" + std::to_string(i)] = names[i];
    }
    NatsDispatcher member(options);
    NatsDispatcher sender(optionsFor(server));
    CollectingSink sink(member);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(sink.subscribe("service://" + std::to_string(i)), 0);
        ASSERT_EQ(sender.publish(makeNumbered("service://" + std::to_string(i), "Event", static_cast<std::int32_t>(i))),
                  0);
    }
    ASSERT_TRUE(sink.waitForCount(names.size()));
    EXPECT_EQ(Tally(sink.received()).notOnce(0, static_cast<std::int32_t>(names.size())), "");
}

}  // namespace
