// Every public entry point with input it should not get, as one table.
//
// Each row hands one kind of bad input to one entry point and checks the
// defined result. After every row the fixture checks what must hold whatever
// the row did: the hub still delivers (a control message reaches its
// callback exactly once), nothing the row created is left subscribed (every
// sink that subscribed made its unsubscribe with "" afterwards), and no log
// line was written beyond the ones the row expects.
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/registry/ChannelRegistration.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "busport/request/detail/Deadline.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/Responder.h"
#include "tests/support/ScopedDispatcher.h"
#include "tests/support/ScopedLogger.h"

namespace {

using busport_test::CapturingLogger;
using busport_test::DispatcherCall;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::Responder;
using busport_test::ScopedDispatcher;
using busport_test::ScopedLogger;
using Clock = std::chrono::steady_clock;
using MessagePtr = boost::shared_ptr<LocalMessage>;

const std::string kControlTopic = "control://bad-input";
// A call that must not wait returns well within this, even on a loaded
// machine; a real wait for any of the rows' timeouts would be far longer.
constexpr auto kAtOnce = std::chrono::seconds(5);

// What a row may use.
struct Env {
    RecordingDispatcher& hub;
    CapturingLogger& logger;
    // Log lines the row expects to write; any other line fails it.
    std::size_t expectedLines = 0;
};

struct BadInput {
    const char* name;
    std::function<void(Env&)> run;
};

std::ostream& operator<<(std::ostream& out, const BadInput& row) { return out << row.name; }

// A callback that counts its calls.
MessageCallback counting(int& count) {
    return [&count](MessagePtr message) {
        EXPECT_TRUE(message);
        ++count;
    };
}

std::string oneMebibyte(char last) {
    std::string text(1u << 20, 'x');
    text.back() = last;
    return text;
}

const std::string kZeroTopic("a\0b", 3);

const BadInput kRows[] = {
    // Empty message pointers.
    {"AdapterSendEmptyMessage",
     [](Env& env) {
         DispatcherBusport adapter;
         adapter.send(MessagePtr());
         const auto publishes = env.hub.callsOf(DispatcherCall::Publish);
         ASSERT_EQ(publishes.size(), 1u);
         EXPECT_FALSE(publishes[0].message);  // passed on unchanged; the hub refuses it
     }},
    {"AdapterReceiveEmptyMessage",
     [](Env&) {
         int count = 0;
         DispatcherBusport adapter;
         adapter.registerCallback(counting(count), MessageAddress("", ""));
         adapter.receiveMessage(MessagePtr());
         EXPECT_EQ(count, 0);
     }},
    {"TableExecuteEmptyMessage",
     [](Env&) {
         int count = 0;
         ChannelRegistration table;
         table.registerCB(MessageAddress("", ""), counting(count));
         table.executeRegisteredCBs(MessagePtr());
         EXPECT_EQ(count, 0);
     }},
    {"HelperSendAndWaitEmptyMessage",
     [](Env& env) {
         EXPECT_FALSE(DispatcherHelper::sendAndWait(MessagePtr(), MessageHandler::NO_TIMEOUT));
         EXPECT_FALSE(DispatcherHelper::sendMsgAndWait(MessagePtr(), MessageHandler::NO_TIMEOUT));
         // Refused before any handler exists: nothing reaches the hub.
         EXPECT_TRUE(env.hub.calls().empty());
     }},
    {"AdapterSendAndWaitEmptyMessage",
     [](Env& env) {
         DispatcherBusport adapter;
         BusportStatus status = STATUS_OK;
         EXPECT_FALSE(adapter.sendAndWait(MessagePtr(), MessageHandler::NO_TIMEOUT, status));
         EXPECT_EQ(status, STATUS_FAILED);
         EXPECT_TRUE(env.hub.callsOf(DispatcherCall::Publish).empty());
     }},
    {"HubPublishEmptyMessage", [](Env& env) { EXPECT_NE(env.hub.MessageDispatcher::publish(MessagePtr()), 0); }},
    {"HandlerReceiveEmptyMessage",
     [](Env&) {
         MessageHandler handler;
         handler.receiveMessage(MessagePtr());
         EXPECT_FALSE(handler.waitForResponse(0));
     }},

    // Empty callbacks.
    {"TableRegisterEmptyCallback",
     [](Env& env) {
         env.expectedLines = 1;
         ChannelRegistration table;
         table.registerCB(MessageAddress("t", "m"), MessageCallback());
         table.executeRegisteredCBs(makeMessage("t", "m"));  // nothing stored, nothing to call
         ASSERT_EQ(env.logger.lines().size(), 1u);
         EXPECT_NE(env.logger.lines()[0].find("Error registering callback to topic t and type m"), std::string::npos);
     }},
    {"AdapterRegisterEmptyCallback",
     [](Env& env) {
         env.expectedLines = 1;
         DispatcherBusport adapter;
         adapter.registerCallback(MessageCallback(), MessageAddress("bad://empty-callback", "m"));
         adapter.send(makeMessage("bad://empty-callback", "m"));
         EXPECT_EQ(env.hub.callsOf(DispatcherCall::Subscribe).size(), 1u);  // the topic is subscribed all the same
     }},

    // Empty topics and types.
    {"EmptyTopicAndTypeThroughTheHub",
     [](Env&) {
         int count = 0;
         DispatcherBusport adapter;
         adapter.registerCallback(counting(count), MessageAddress("", ""));
         adapter.send(makeMessage("", ""));
         adapter.send(makeMessage("", "other"));
         EXPECT_EQ(count, 1);
     }},
    {"EmptyAddressRemovalAndClearOnEmptyTable",
     [](Env& env) {
         ChannelRegistration table;
         table.unregisterCBs(MessageAddress("", ""));
         table.unregisterAll();
         DispatcherBusport adapter;
         adapter.unregisterCallbacks(MessageAddress("", ""));
         adapter.clearRegistrations();
         EXPECT_TRUE(env.hub.callsOf(DispatcherCall::Subscribe).empty());
     }},
    {"SendMessageWithEmptyTextsAndPayload",
     [](Env& env) {
         boost::shared_ptr<MessageHandler> handler =
             DispatcherHelper::sendMessage("", "", boost::shared_ptr<ISerializable>(), UUId());
         ASSERT_TRUE(handler);
         EXPECT_FALSE(handler->waitForResponse(0));
         const auto publishes = env.hub.callsOf(DispatcherCall::Publish);
         ASSERT_EQ(publishes.size(), 1u);
         EXPECT_EQ(publishes[0].message->getTargetTopic(), "");
         EXPECT_FALSE(publishes[0].message->getPayload());
     }},

    // Topics with zero bytes: whole byte strings, never cut at the zero.
    {"TopicWithZeroBytes",
     [](Env&) {
         int count = 0;
         DispatcherBusport adapter;
         adapter.registerCallback(counting(count), MessageAddress(kZeroTopic, "T"));
         adapter.send(makeMessage("a", "T"));  // another topic at the hub
         EXPECT_EQ(count, 0);
         adapter.send(makeMessage(kZeroTopic, "T"));
         EXPECT_EQ(count, 1);
         // The same bytes split differently are the same key in the table.
         adapter.receiveMessage(makeMessage("a", std::string("\0bT", 3)));
         EXPECT_EQ(count, 2);
         adapter.receiveMessage(makeMessage("a", "bT"));
         EXPECT_EQ(count, 2);
     }},
    {"EmptyCallbackLogLineKeepsZeroBytes",
     [](Env& env) {
         env.expectedLines = 1;
         ChannelRegistration table;
         table.registerCB(MessageAddress(kZeroTopic, std::string("\0", 1)), MessageCallback());
         ASSERT_EQ(env.logger.lines().size(), 1u);
         const std::string expected = "topic " + kZeroTopic + " and type " + std::string(1, '\0') + ". Callback";
         EXPECT_NE(env.logger.lines()[0].find(expected), std::string::npos);
     }},

    // Topics of 1 MiB.
    {"OneMebibyteTopic",
     [](Env&) {
         int count = 0;
         const std::string topic = oneMebibyte('y');
         DispatcherBusport adapter;
         adapter.registerCallback(counting(count), MessageAddress(topic, "T"));
         adapter.send(makeMessage(oneMebibyte('z'), "T"));  // differs in the last byte only
         adapter.receiveMessage(makeMessage(oneMebibyte('z'), "T"));
         EXPECT_EQ(count, 0);
         adapter.send(makeMessage(topic, "T"));
         EXPECT_EQ(count, 1);
     }},
    {"OneMebibyteTopicInTheLogLine",
     [](Env& env) {
         env.expectedLines = 1;
         ChannelRegistration table;
         table.registerCB(MessageAddress(oneMebibyte('y'), "T"), MessageCallback());
         ASSERT_EQ(env.logger.lines().size(), 1u);
         EXPECT_NE(env.logger.lines()[0].find(oneMebibyte('y') + " and type T."), std::string::npos);
     }},
    {"OneMebibyteReplyTopic",
     [](Env&) {
         // The reply comes at once, inside publish, on the long reply topic.
         const Responder responder("bad://long-reply", Responder::InsideDelivery);
         BusportStatus status = STATUS_FAILED;
         DispatcherBusport adapter;
         const MessagePtr reply =
             adapter.sendAndWait(makeMessage("bad://long-reply", "Request", oneMebibyte('r')), 1, status);
         EXPECT_EQ(status, STATUS_OK);
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->getTargetTopic(), oneMebibyte('r'));
     }},

    // Timeouts that end at once: 0 and negative values other than NO_TIMEOUT.
    {"TimeoutsInThePastReturnAtOnce",
     [](Env&) {
         for (const std::int32_t timeout : {0, -5, INT32_MIN}) {
             SCOPED_TRACE(timeout);
             const auto start = Clock::now();
             MessageHandler handler;
             EXPECT_FALSE(handler.waitForResponse(timeout));
             EXPECT_FALSE(DispatcherHelper::sendAndWait("bad://nobody", "Request", boost::shared_ptr<ISerializable>(),
                                                        timeout, UUId()));
             BusportStatus status = STATUS_OK;
             DispatcherBusport adapter;
             EXPECT_FALSE(adapter.sendAndWait(
                 makeMessage("bad://nobody", "Request", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "bad"),
                 timeout, status));
             EXPECT_EQ(status, STATUS_FAILED);
             EXPECT_LT(Clock::now() - start, kAtOnce);
         }
     }},
    {"TimeoutsInThePastStillReturnAStoredReply",
     [](Env&) {
         const Responder responder("bad://answered", Responder::InsideDelivery);
         for (const std::int32_t timeout : {0, -5, INT32_MIN}) {
             SCOPED_TRACE(timeout);
             const UUId id;
             const MessagePtr reply = DispatcherHelper::sendAndWait(
                 "bad://answered", "Request", boost::make_shared<StatusReportPayload>(timeout, "t"), timeout, id);
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->getMessageType(), "Reply");
         }
     }},
    {"LargestTimeoutDeadlineIsExact",
     [](Env&) {
         const boost::posix_time::ptime now(boost::gregorian::date(2030, 1, 1));
         EXPECT_EQ(busport::detail::responseDeadline(now, INT32_MAX) - now, boost::posix_time::seconds(2147483647L));
         EXPECT_EQ(now - busport::detail::responseDeadline(now, INT32_MIN),
                   boost::posix_time::seconds(2147483647L) + boost::posix_time::seconds(1));
     }},
    {"LargestTimeoutEndedByAReplyFromAnotherThread",
     [](Env&) {
         // A responder on its own thread answers the request; the reply is
         // stored whenever it comes, so the wait ends by it, not by time.
         const Responder responder("bad://later", Responder::OwnThread);
         const auto start = Clock::now();
         const MessagePtr reply = DispatcherHelper::sendAndWait("bad://later", "Request",
                                                                boost::shared_ptr<ISerializable>(), INT32_MAX, UUId());
         EXPECT_EQ(responder.requests().size(), 1u);
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->getMessageType(), "Reply");
         EXPECT_LT(Clock::now() - start, kAtOnce);
     }},

    // A null sink at the hub.
    {"NullSinkAtTheHub",
     [](Env& env) {
         MessageDispatcher& hub = env.hub;
         EXPECT_NE(hub.subscribe(nullptr, kControlTopic), 0);
         EXPECT_NE(hub.unsubscribe(nullptr, ""), 0);
         EXPECT_NE(hub.unsubscribe(nullptr, kControlTopic), 0);
     }},
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {
protected:
    void SetUp() override {
        control.registerCallback(counting(controlCalls), MessageAddress(kControlTopic, "Control"));
        hub.clear();
    }

    // Every sink that subscribed during the row unsubscribed with "" after
    // its last subscription.
    void expectNothingLeftSubscribed() const {
        const auto calls = hub.calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].kind != DispatcherCall::Subscribe || calls[i].sink == nullptr) {
                continue;
            }
            bool unsubscribed = false;
            for (std::size_t j = i + 1; j < calls.size() && !unsubscribed; ++j) {
                unsubscribed = calls[j].kind == DispatcherCall::Unsubscribe && calls[j].sink == calls[i].sink &&
                               calls[j].topic.empty();
            }
            EXPECT_TRUE(unsubscribed) << "a sink subscribed to \"" << calls[i].topic.substr(0, 40)
                                      << "\" was left subscribed";
        }
    }

    RecordingDispatcher hub;
    ScopedDispatcher installedHub{&hub};
    CapturingLogger logger;
    ScopedLogger installedLogger{&logger};
    DispatcherBusport control;
    int controlCalls = 0;
};

TEST_P(BadInputTest, HasItsDefinedResultAndLeavesTheBusWorking) {
    Env env{hub, logger};
    GetParam().run(env);

    expectNothingLeftSubscribed();
    EXPECT_EQ(logger.lines().size(), env.expectedLines);
    // Nothing lost: the hub still delivers, once.
    EXPECT_EQ(hub.MessageDispatcher::publish(makeMessage(kControlTopic, "Control")), 0);
    EXPECT_EQ(controlCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInputTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
