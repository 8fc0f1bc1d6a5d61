/*
 * Checks the adapter from both sides: what it asks of the dispatcher, read from the recorded
 * calls, and which callbacks then run, read from the names they append to `seen`. Tests empty the
 * record or `seen` between steps, so that a count covers one step alone. Copying and assignment
 * carry callbacks over but not subscriptions, and several cases turn on that difference. For
 * sendAndWait the dispatcher is told to refuse or to throw, and the status, the reply and any
 * exception are compared. The destruction cases watch callback lifetimes through weak pointers,
 * and one holds a callback open on a second thread with gates instead of sleeps.
 */
#include "busport/adapter/DispatcherBusport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/Gate.h"
#include "tests/support/HubPause.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/Responder.h"
#include "tests/support/ScopedDispatcher.h"
#include "tests/support/ScopedLogger.h"
#include "tests/support/SeamHub.h"

namespace {

using busport_test::CapturingLogger;
using busport_test::DispatcherCall;
using busport_test::Gate;
using busport_test::HubPause;
using busport_test::HubPoint;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::Responder;
using busport_test::ScopedDispatcher;
using busport_test::ScopedLogger;
using Clock = std::chrono::steady_clock;
using MessagePtr = boost::shared_ptr<LocalMessage>;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The pointer the dispatcher must see: the adapter as an IMessageSink.
IMessageSink* sinkOf(DispatcherBusport& adapter) { return static_cast<IMessageSink*>(&adapter); }

// Every test runs on a recording dispatcher that forwards to its own hub, so
// deliveries really happen, and a capturing logger. Both are installed before
// any adapter is constructed (a table takes its logger at construction) and
// outlive every adapter made in a test body.
class DispatcherBusportTest : public ::testing::Test {
protected:
    // A callback that records `name` each time it runs.
    MessageCallback recorder(const std::string& name) {
        // The callback keeps a pointer to the fixture's list and its own copy of the name, so
        // copies of it held by several adapters append to the same list. The list must outlive
        // them, which it does for adapters made in a test body.
        std::vector<std::string>* log = &seen;
        return [log, name](MessagePtr) { log->push_back(name); };
    }

    // Publishes straight to the dispatcher, without going through an adapter's send. The tests
    // read `seen` directly after it, so they rely on the callbacks having run by the time publish
    // returns. The ASSERT needs a void function, and its failure leaves this helper only, not the
    // calling test.
    void deliver(const std::string& topic, const std::string& type) {
        ASSERT_EQ(dispatcher.publish(makeMessage(topic, type)), 0);
    }

    // Members are built from top to bottom and destroyed in reverse. The logger and the dispatcher
    // therefore stand before the scoped objects that hold their addresses, and are still there
    // when those are destroyed.
    CapturingLogger logger;
    ScopedLogger scopedLogger{&logger};
    RecordingDispatcher dispatcher;
    ScopedDispatcher scopedDispatcher{&dispatcher};
    // Names in the order the callbacks ran. There is no lock, so the callbacks that write here
    // must run on the test's own thread.
    std::vector<std::string> seen;
};

// Constructing or copying an adapter makes no dispatcher call. The first registration does, and it
// subscribes the object it was made on: the copy's call carries the copy's sink, not the
// original's.
TEST_F(DispatcherBusportTest, NewAdapterAndFreshCopyCallTheDispatcherOnlyFromTheirFirstRegistration) {
    DispatcherBusport adapter;
    EXPECT_THAT(dispatcher.calls(), IsEmpty());

    adapter.registerCallback(recorder("original"), MessageAddress("topic", "Type"));
    ASSERT_EQ(dispatcher.calls().size(), 1u);
    // Drops the original's subscription from the record, so that the emptiness check below speaks
    // of the copying alone.
    dispatcher.clear();

    // A copy of a subscribed adapter is subscribed to nothing: the message
    // reaches the original only.
    DispatcherBusport copy(adapter);
    EXPECT_THAT(dispatcher.calls(), IsEmpty());
    deliver("topic", "Type");
    EXPECT_THAT(seen, ElementsAre("original"));

    // The record starts afresh after the delivery, so the single call expected below is the copy's
    // registration.
    dispatcher.clear();
    copy.registerCallback(recorder("copy"), MessageAddress("other", "Type"));
    const auto calls = dispatcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, DispatcherCall::Subscribe);
    EXPECT_EQ(calls[0].sink, sinkOf(copy));
    EXPECT_EQ(calls[0].topic, "other");
}

// Unsubscribing goes by adapter, not by registration: the original registers three callbacks on
// two topics and still makes one call. The copy and the adapter without registrations make one
// each, although neither subscribed anything, which gives three calls in all.
TEST_F(DispatcherBusportTest, DestructionUnsubscribesEachAdapterAndEachCopyOnceWithTheEmptyTopic) {
    // Kept outside the block because the adapters are gone when the calls are checked. The
    // pointers are then compared as addresses and not followed.
    IMessageSink* originalSink = nullptr;
    IMessageSink* copySink = nullptr;
    IMessageSink* neverRegisteredSink = nullptr;
    {
        DispatcherBusport original;
        original.registerCallback(recorder("a"), MessageAddress("one", "A"));
        original.registerCallback(recorder("b"), MessageAddress("two", "B"));
        original.registerCallback(recorder("c"), MessageAddress("two", "C"));
        DispatcherBusport copy(original);
        DispatcherBusport neverRegistered;
        originalSink = sinkOf(original);
        copySink = sinkOf(copy);
        neverRegisteredSink = sinkOf(neverRegistered);
        // Discards the three subscriptions, leaving the record to what the destructors do at the
        // closing brace.
        dispatcher.clear();
    }
    const auto calls = dispatcher.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.kind, DispatcherCall::Unsubscribe);
        EXPECT_EQ(call.topic, "");
    }
    EXPECT_EQ(dispatcher.callsFor(DispatcherCall::Unsubscribe, originalSink).size(), 1u);
    EXPECT_EQ(dispatcher.callsFor(DispatcherCall::Unsubscribe, copySink).size(), 1u);
    EXPECT_EQ(dispatcher.callsFor(DispatcherCall::Unsubscribe, neverRegisteredSink).size(), 1u);
}

// An adapter has two base classes, and the hub must be given the address of the IMessageSink part.
// If both parts shared one address, a mix-up would go unnoticed.
TEST_F(DispatcherBusportTest, SubscribesItsMessageSinkSideNotItsBusportSide) {
    DispatcherBusport adapter;
    // The two sides sit at different addresses, so the check below can fail.
    ASSERT_NE(static_cast<void*>(static_cast<IMessageSink*>(&adapter)),
              static_cast<void*>(static_cast<IBusport*>(&adapter)));

    adapter.registerCallback(recorder("a"), MessageAddress("topic", "Type"));
    const auto subscriptions = dispatcher.callsOf(DispatcherCall::Subscribe);
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].sink, sinkOf(adapter));
}

// The dispatcher is told of a topic again even when the adapter has already subscribed it. Two
// subscriptions still mean one delivery to the adapter: `seen` holds two names, one per callback,
// where a delivery for each subscription would give four.
TEST_F(DispatcherBusportTest, TwoRegistrationsUnderOneAddressSubscribeTwiceAndRunInOrder) {
    DispatcherBusport adapter;
    adapter.registerCallback(recorder("first"), MessageAddress("topic", "Type"));
    adapter.registerCallback(recorder("second"), MessageAddress("topic", "Type"));

    const auto subscriptions = dispatcher.callsOf(DispatcherCall::Subscribe);
    ASSERT_EQ(subscriptions.size(), 2u);
    EXPECT_EQ(subscriptions[0].topic, "topic");
    EXPECT_EQ(subscriptions[1].topic, "topic");

    deliver("topic", "Type");
    EXPECT_THAT(seen, ElementsAre("first", "second"));
}

// Subscriptions go by topic alone, while the adapter picks callbacks by topic and type together.
// Both registrations subscribe \"orders\", and the message's type then decides which of the two
// runs.
TEST_F(DispatcherBusportTest, SameTopicTwoTypesRunsOnlyTheMessagesOwnType) {
    DispatcherBusport adapter;
    adapter.registerCallback(recorder("created"), MessageAddress("orders", "Created"));
    adapter.registerCallback(recorder("cancelled"), MessageAddress("orders", "Cancelled"));
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Subscribe).size(), 2u);

    deliver("orders", "Cancelled");
    EXPECT_THAT(seen, ElementsAre("cancelled"));
    deliver("orders", "Created");
    EXPECT_THAT(seen, ElementsAre("cancelled", "created"));
    // No callback has this type, so the message passes without effect and the count stays at the
    // two names recorded before.
    deliver("orders", "Shipped");
    EXPECT_EQ(seen.size(), 2u);
}

// An empty callback is reported in the log and not kept, but its topic is subscribed all the same.
// The caller gets no exception.
TEST_F(DispatcherBusportTest, EmptyCallbackStillSubscribesAndWritesTheLogLine) {
    DispatcherBusport adapter;
    adapter.registerCallback(MessageCallback(), MessageAddress("topic", "Type"));

    const auto subscriptions = dispatcher.callsOf(DispatcherCall::Subscribe);
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].topic, "topic");
    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is compared, so the text in front of the bracket is left open.
    EXPECT_THAT(lines[0], EndsWith("] -> Busport: Error registering callback to topic topic and type Type. "
                                   "Callback reference is NULL"));

    // Nothing was stored: a later registration is the only one that runs.
    adapter.registerCallback(recorder("later"), MessageAddress("topic", "Type"));
    // The topic has been subscribed twice by now, once for the empty callback. The later callback
    // still runs once.
    deliver("topic", "Type");
    EXPECT_THAT(seen, ElementsAre("later"));
}

// Counts every delivery that reaches the adapter, whether or not a callback
// runs for it.
class CountingBusport : public DispatcherBusport {
public:
    // Counts first and then hands the message to the real adapter, so a delivery is counted even
    // when the table holds nothing for it. It works because the hub calls the sink through the
    // virtual method.
    void receiveMessage(MessagePtr message) override {
        ++deliveries;
        DispatcherBusport::receiveMessage(message);
    }
    int deliveries = 0;
};

// Removing callbacks changes the adapter's table and leaves the hub's subscriptions alone.
// Messages for removed callbacks therefore keep arriving and find nothing to run.
TEST_F(DispatcherBusportTest, UnregisteringAndClearingTellTheDispatcherNothingWhileDeliveriesKeepArriving) {
    CountingBusport adapter;
    adapter.registerCallback(recorder("x"), MessageAddress("t", "X"));
    adapter.registerCallback(recorder("y"), MessageAddress("t", "Y"));
    adapter.registerCallback(recorder("z"), MessageAddress("u", "Z"));
    dispatcher.clear();

    // An address that was not registered is accepted quietly: no exception and no dispatcher call.
    adapter.unregisterCallbacks(MessageAddress("never", "registered"));
    adapter.unregisterCallbacks(MessageAddress("t", "X"));
    EXPECT_THAT(dispatcher.calls(), IsEmpty());

    deliver("t", "X");
    deliver("t", "Y");
    deliver("u", "Z");
    // The X message is counted too, although its callback is gone: three deliveries, but only
    // \"y\" and \"z\" in `seen`.
    EXPECT_EQ(adapter.deliveries, 3);
    EXPECT_THAT(seen, ElementsAre("y", "z"));

    dispatcher.clear();
    adapter.clearRegistrations();
    EXPECT_THAT(dispatcher.calls(), IsEmpty());

    seen.clear();
    deliver("t", "Y");
    deliver("u", "Z");
    // The counter is not reset between the halves: the three deliveries from before plus these two
    // make five.
    EXPECT_EQ(adapter.deliveries, 5);
    EXPECT_THAT(seen, IsEmpty());
}

// A callback may change the table that is being walked to run it. An addition under the same
// address takes effect within the current delivery, and a removal stops the callbacks whose turn
// has not come.
TEST_F(DispatcherBusportTest, CallbackMayRegisterAndRemoveOnTheAdapterRunningIt) {
    DispatcherBusport adapter;
    const MessageAddress address("topic", "Type");
    adapter.registerCallback(
        [&](MessagePtr) {
            seen.push_back("registers");
            adapter.registerCallback(recorder("added during delivery"), address);
        },
        address);
    deliver("topic", "Type");
    EXPECT_THAT(seen, ElementsAre("registers", "added during delivery"));
    // One subscription comes from the registration above, the other from the registration made
    // inside the callback.
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Subscribe).size(), 2u);

    // Without this the registering callback would stay in the table and add a further callback on
    // the next delivery.
    adapter.clearRegistrations();
    seen.clear();
    adapter.registerCallback(
        [&](MessagePtr) {
            seen.push_back("removes");
            // Removes the running callback itself together with the one registered after it. The
            // second delivery below finds no callback, so \"removes\" is recorded once over the
            // two.
            adapter.unregisterCallbacks(address);
        },
        address);
    adapter.registerCallback(recorder("removed before its turn"), address);
    deliver("topic", "Type");
    deliver("topic", "Type");
    EXPECT_THAT(seen, ElementsAre("removes"));
}

// The request carries its own reply topic, and the answer comes back on it. That topic must be
// subscribed before the request is published, since an answer may arrive while publish is still
// running.
TEST_F(DispatcherBusportTest, SendAndWaitAnsweredReturnsTheReplyWithStatusOk) {
    const Responder responder("service://echo", Responder::InsideDelivery);
    DispatcherBusport adapter;
    const MessagePtr request =
        makeMessage("service://echo", "Ask", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply-1");
    // Starts as the opposite of the expected result, so STATUS_OK can only come from the call
    // writing it.
    BusportStatus status = STATUS_FAILED;

    const MessagePtr reply = adapter.sendAndWait(request, 5, status);

    EXPECT_EQ(status, STATUS_OK);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "Reply");
    EXPECT_EQ(reply->getTargetTopic(), std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply-1");
    // The request went out as it was, after the reply topic was subscribed.
    const auto publications = dispatcher.callsOf(DispatcherCall::Publish);
    // At least one, not exactly one, because the answer may be published through the same
    // dispatcher. The request must be the first.
    ASSERT_GE(publications.size(), 1u);
    EXPECT_EQ(publications[0].message.get(), request.get());
    bool replyTopicSubscribed = false;
    // Walks the calls in order up to the first publication and stops there. A subscription to the
    // reply topic that came later would leave the flag false and fail the check.
    for (const auto& call : dispatcher.calls()) {
        if (call.kind == DispatcherCall::Subscribe &&
            call.topic == std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply-1") {
            replyTopicSubscribed = true;
        }
        if (call.kind == DispatcherCall::Publish) {
            EXPECT_TRUE(replyTopicSubscribed);
            break;
        }
    }
    // The adapter itself subscribed nothing.
    EXPECT_THAT(dispatcher.callsFor(DispatcherCall::Subscribe, sinkOf(adapter)), IsEmpty());
}

// Nothing listens on the request's topic, and having no receiver does not end the call early: it
// waits out the one-second timeout and then returns a null reply.
TEST_F(DispatcherBusportTest, SendAndWaitUnansweredFailsAfterItsTimeout) {
    DispatcherBusport adapter;
    BusportStatus status = STATUS_OK;

    const auto start = Clock::now();
    const MessagePtr reply = adapter.sendAndWait(
        makeMessage("service://nobody", "Ask", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "r"), 1, status);
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(status, STATUS_FAILED);
    EXPECT_FALSE(reply);
    // The deadline is read from the wall clock, the elapsed time from the
    // steady one; a millisecond covers the conversion between them.
    EXPECT_GE(elapsed, std::chrono::milliseconds(999));
    // A loose upper bound, so that a busy machine does not fail the test, while a wait far beyond
    // the timeout does.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// One way for the dispatcher to turn a request down. The flags are set on it before the adapter is
// made.
struct Refusal {
    const char* name;
    bool refuseSubscribe;
    bool refusePublish;
    std::size_t publications;  // how many publish calls the request makes
};

// Lets GoogleTest print the case by name in its messages instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

// Adds the parameter to the common fixture, so these tests keep the recording dispatcher and the
// logger.
class SendAndWaitRefusalTest : public DispatcherBusportTest, public ::testing::WithParamInterface<Refusal> {};

// Where a request stops depends on which step is refused. With the subscription refused nothing is
// published, as no answer could be received, so the count is 0. With the publication refused it is
// 1: the request is tried once and not again.
TEST_P(SendAndWaitRefusalTest, FailsAtOnce) {
    dispatcher.refuseSubscribe(GetParam().refuseSubscribe);
    dispatcher.refusePublish(GetParam().refusePublish);
    DispatcherBusport adapter;
    BusportStatus status = STATUS_OK;

    // A long timeout: only the refusal can end the call early.
    const auto start = Clock::now();
    const MessagePtr reply = adapter.sendAndWait(
        makeMessage("service://any", "Ask", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "r"), 60, status);

    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(status, STATUS_FAILED);
    EXPECT_FALSE(reply);
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), GetParam().publications);
}

// The last argument turns each case's name into the test's suffix. GoogleTest wants these unique
// and without spaces or punctuation, which is why the names are written as single words.
INSTANTIATE_TEST_SUITE_P(Cases, SendAndWaitRefusalTest,
                         ::testing::Values(Refusal{"SubscribeRefused", true, false, 0},
                                           Refusal{"PublishRefused", false, true, 1}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// One exception raised from inside the dispatcher, and the call it comes from.
struct ThrowFromBelow {
    const char* name;
    bool onSubscribe;  // otherwise from publish
    // Installed as a hook on the dispatcher, it throws in the middle of the adapter's own call.
    // Holding a function lets one table cover different exception types.
    std::function<void()> raise;
};

// Prints the name alone, since the function member has no readable form.
std::ostream& operator<<(std::ostream& out, const ThrowFromBelow& thrower) { return out << thrower.name; }

class SendAndWaitStandardExceptionTest : public DispatcherBusportTest,
                                         public ::testing::WithParamInterface<ThrowFromBelow> {};

// Exceptions derived from std::exception end at sendAndWait. The caller sees STATUS_FAILED and a
// null reply, as after a refusal, and nothing is logged.
TEST_P(SendAndWaitStandardExceptionTest, BecomesStatusFailedWithoutReachingTheCaller) {
    if (GetParam().onSubscribe) {
        dispatcher.onSubscribe(GetParam().raise);
    } else {
        dispatcher.onPublish(GetParam().raise);
    }
    DispatcherBusport adapter;
    BusportStatus status = STATUS_OK;
    // Starts non-null, so the null check below shows that the call returned and its result was
    // assigned. With an exception the old message would still be here.
    MessagePtr reply = makeMessage("not", "reset");

    EXPECT_NO_THROW(
        reply = adapter.sendAndWait(
            makeMessage("service://any", "Ask", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "r"), 60, status));
    EXPECT_EQ(status, STATUS_FAILED);
    EXPECT_FALSE(reply);
    EXPECT_THAT(logger.lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendAndWaitStandardExceptionTest,
    ::testing::Values(ThrowFromBelow{"BadAllocFromSubscribe", true, [] { throw std::bad_alloc(); }},
                      ThrowFromBelow{"BadAllocFromPublish", false, [] { throw std::bad_alloc(); }},
                      ThrowFromBelow{"LockErrorFromSubscribe", true, [] { throw boost::lock_error(); }},
                      ThrowFromBelow{"LockErrorFromPublish", false, [] { throw boost::lock_error(); }},
                      ThrowFromBelow{"LengthErrorFromPublish", false, [] { throw std::length_error("long"); }}),
    [](const ::testing::TestParamInfo<ThrowFromBelow>& info) { return info.param.name; });

// Not of the standard exception family.
struct CustomFailure {
    int code;
};

// Exceptions outside the standard family reach the caller unchanged, from publish as well as from
// subscribe. The status is then left as the caller set it, so a caller that catches them cannot
// read a result from it.
TEST_F(DispatcherBusportTest, SendAndWaitLetsOtherExceptionsPassWithTheStatusUnwritten) {
    DispatcherBusport adapter;
    // A marker value: finding it unchanged after the call shows that nothing was written to the
    // status.
    const BusportStatus sentinel = static_cast<BusportStatus>(42);

    dispatcher.onPublish([] { throw 7; });
    BusportStatus status = sentinel;
    EXPECT_THROW(
        adapter.sendAndWait(makeMessage("service://any", "Ask", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "r"),
                            60, status),
        int);
    EXPECT_EQ(status, sentinel);

    // Empties the publish hook, so that the second exception can come from the subscription alone.
    dispatcher.onPublish({});
    dispatcher.onSubscribe([] { throw CustomFailure{3}; });
    status = sentinel;
    EXPECT_THROW(
        adapter.sendAndWait(makeMessage("service://any", "Ask", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "r"),
                            60, status),
        CustomFailure);
    EXPECT_EQ(status, sentinel);
}

// Even a null pointer is passed on to the dispatcher as it is. For a real message the same object
// arrives, not a copy, as the pointer comparison shows.
TEST_F(DispatcherBusportTest, SendPublishesThePointerUnexamined) {
    DispatcherBusport adapter;
    adapter.send(MessagePtr());
    const MessagePtr message = makeMessage("topic", "Type");
    adapter.send(message);

    const auto calls = dispatcher.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, DispatcherCall::Publish);
    EXPECT_FALSE(calls[0].message);
    EXPECT_EQ(calls[1].kind, DispatcherCall::Publish);
    EXPECT_EQ(calls[1].message.get(), message.get());
}

// Source and target are the same object here. An assignment that emptied the target before reading
// the source would lose both callbacks. Their order must survive too.
TEST_F(DispatcherBusportTest, SelfAssignmentKeepsTheTable) {
    DispatcherBusport adapter;
    adapter.registerCallback(recorder("first"), MessageAddress("topic", "Type"));
    adapter.registerCallback(recorder("second"), MessageAddress("topic", "Type"));
    dispatcher.clear();

    DispatcherBusport& self = adapter;
    DispatcherBusport& result = (adapter = self);

    EXPECT_EQ(&result, &adapter);
    EXPECT_THAT(dispatcher.calls(), IsEmpty());
    deliver("topic", "Type");
    EXPECT_THAT(seen, ElementsAre("first", "second"));
}

// Assignment replaces the callbacks of `a` with copies of those of `b` and leaves the hub's view
// of `a` as it was. A copied callback can therefore run only if `a` had subscribed its topic
// itself or does so later.
TEST_F(DispatcherBusportTest, AssignmentTakesTheCallbacksButNotTheSubscriptions) {
    DispatcherBusport a;
    a.registerCallback(recorder("a's own"), MessageAddress("shared", "X"));
    DispatcherBusport b;
    b.registerCallback(recorder("b shared"), MessageAddress("shared", "X"));
    b.registerCallback(recorder("b only"), MessageAddress("b-only", "Y"));
    dispatcher.clear();

    DispatcherBusport& result = (a = b);
    EXPECT_EQ(&result, &a);
    EXPECT_THAT(dispatcher.calls(), IsEmpty());

    // "shared" reaches both adapters, each running its copy of b's callback;
    // a's own callback is gone.
    deliver("shared", "X");
    // One publication, two adapters: each runs its own copy, and the copies write the same name.
    EXPECT_THAT(seen, ElementsAre("b shared", "b shared"));

    // a never subscribed "b-only": only b runs.
    seen.clear();
    deliver("b-only", "Y");
    EXPECT_THAT(seen, ElementsAre("b only"));

    // Once a subscribes the topic itself, its copy runs too.
    a.registerCallback(recorder("a later"), MessageAddress("b-only", "Z"));
    seen.clear();
    deliver("b-only", "Y");
    EXPECT_THAT(seen, ElementsAre("b only", "b only"));
}

// Copying an adapter duplicates the callbacks in their order, and the two tables are independent
// afterwards. Clearing either one, source or copy, leaves the other's callbacks in place.
TEST_F(DispatcherBusportTest, CopyRunsItsOwnCopiesOfTheCallbacks) {
    // A function object rather than a lambda: the table copies it as a
    // value, tag included.
    struct Tagged {
        // A pointer, so that the const call operator can append and the copies share one list,
        // while each copy has its own tag.
        std::vector<std::string>* log;
        std::string tag;
        void operator()(MessagePtr) const { log->push_back(tag); }
    };
    DispatcherBusport original;
    original.registerCallback(Tagged{&seen, "first"}, MessageAddress("topic", "Type"));
    original.registerCallback(Tagged{&seen, "second"}, MessageAddress("topic", "Type"));
    DispatcherBusport copy(original);

    original.clearRegistrations();
    // Called directly because the copy has subscribed nothing, so a publication would not reach
    // it.
    copy.receiveMessage(makeMessage("topic", "Type"));
    EXPECT_THAT(seen, ElementsAre("first", "second"));

    // Clearing the copy leaves a fresh source untouched.
    seen.clear();
    DispatcherBusport source;
    source.registerCallback(recorder("source"), MessageAddress("topic", "Type"));
    DispatcherBusport second(source);
    second.clearRegistrations();
    source.receiveMessage(makeMessage("topic", "Type"));
    EXPECT_THAT(seen, ElementsAre("source"));
}

// The subscriptions end before the table is released: at the adapter's
// unsubscribe its callbacks are still held.
TEST(DispatcherBusportDestructionTest, EndsItsSubscriptionsBeforeReleasingItsCallbacks) {
    RecordingDispatcher dispatcher;
    const ScopedDispatcher installed(&dispatcher);
    std::weak_ptr<int> watch;
    bool callbackAliveAtUnsubscribe = false;
    // Runs inside the adapter's unsubscribe call and notes whether the callback's token is still
    // alive at that moment. Checking after the destruction could not tell the order of the two
    // steps.
    dispatcher.onUnsubscribe([&] { callbackAliveAtUnsubscribe = !watch.expired(); });
    {
        DispatcherBusport adapter;
        // Declared after the adapter, so this local reference goes first at the end of the block.
        // When the adapter's destructor starts, the token is kept alive by the stored callback
        // alone.
        const auto token = std::make_shared<int>(0);
        watch = token;
        adapter.registerCallback([token](MessagePtr) {}, MessageAddress("topic", "Type"));
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(callbackAliveAtUnsubscribe);
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Unsubscribe).size(), 1u);
}

// The destructor must not return while another thread is inside one of the adapter's callbacks.
// The order is forced: the callback starts and is held, the destroyer reaches its wait, and only
// then is the callback let go.
TEST_F(DispatcherBusportTest, DestructionOnAnotherThreadWaitsForTheDeliveryInFlight) {
    // HubPause reaches a hub compiled into this binary, not the built-in one.
    busport_test::SeamHub hub;
    const ScopedDispatcher installed(&hub);
    Gate entered;
    Gate release;
    std::atomic<bool> destroyed{false};
    // Starts as the failing value, so the test passes only if the callback ran and cleared it. A
    // plain bool is enough, because it is read after the delivering thread has been joined.
    bool destroyedWhileCallbackRan = true;

    auto* adapter = new DispatcherBusport;
    adapter->registerCallback(
        [&](MessagePtr) {
            entered.open();
            release.wait();
            destroyedWhileCallbackRan = destroyed.load();
        },
        MessageAddress("topic", "Type"));

    std::thread deliverer([&] { hub.publish(makeMessage("topic", "Type")); });
    entered.wait();
    HubPause pause;
    // Set before the destroyer starts, so its wait cannot be missed. The sink's address is also
    // taken here, while the adapter certainly exists.
    pause.watch("destroyer", HubPoint::UnsubscribeWaits, static_cast<IMessageSink*>(adapter));
    std::thread destroyer([&] {
        // The name must be set before the delete, as the watch above goes by it.
        HubPause::nameThisThread("destroyer");
        delete adapter;
        destroyed.store(true);
    });
    pause.waitUntilReached("destroyer", HubPoint::UnsubscribeWaits);
    // The destroyer is known to be waiting by now, so a false flag does not just mean a thread
    // that was slow to start. EXPECT rather than ASSERT: returning here would destroy two joinable
    // threads, which ends the program.
    EXPECT_FALSE(destroyed.load()) << "the adapter was destroyed while its callback ran";
    release.open();
    deliverer.join();
    destroyer.join();
    EXPECT_FALSE(destroyedWhileCallbackRan);
    EXPECT_TRUE(destroyed.load());
}

// Owners may hold an adapter by either interface. Both deletes must run the full destructor, which
// unsubscribes and frees the callbacks, even though at least one base part does not sit at the
// object's start.
TEST_F(DispatcherBusportTest, DestroysCompletelyThroughEitherBasePointer) {
    struct Case {
        const char* through;
        // A plain function pointer is enough, because the lambdas below capture nothing and
        // convert to it.
        void (*destroy)(DispatcherBusport*);
    };
    const Case cases[] = {
        {"IBusport*", [](DispatcherBusport* adapter) { delete static_cast<IBusport*>(adapter); }},
        {"IMessageSink*", [](DispatcherBusport* adapter) { delete static_cast<IMessageSink*>(adapter); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.through);
        // Removes the previous case's calls, so that the count of one unsubscription holds for
        // each case by itself.
        dispatcher.clear();
        auto* adapter = new DispatcherBusport;
        // Taken before the deletion, since the adapter cannot be converted to its base afterwards.
        IMessageSink* sink = sinkOf(*adapter);
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = token;
        adapter->registerCallback([token](MessagePtr) {}, MessageAddress("topic", "Type"));
        // Only the table holds the callback's token now.
        token.reset();
        // Shows that the table really holds the token. Otherwise it would be gone already, and the
        // check after the deletion would prove nothing.
        ASSERT_FALSE(watch.expired());

        c.destroy(adapter);

        EXPECT_TRUE(watch.expired());
        const auto unsubscriptions = dispatcher.callsOf(DispatcherCall::Unsubscribe);
        ASSERT_EQ(unsubscriptions.size(), 1u);
        EXPECT_EQ(unsubscriptions[0].sink, sink);
        EXPECT_EQ(unsubscriptions[0].topic, "");
    }
}

}  // namespace
