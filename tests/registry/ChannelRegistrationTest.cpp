/*
 * Exercises a callback table whose key is the topic and type joined into one string, so that
 * differently split addresses with the same concatenation are one key. Tests register named
 * recorders, deliver messages and compare the names gathered in the fixture's calls_ with the
 * expected order. They go on to unregistering, copying and assigning tables, callbacks that throw
 * or register others in mid-delivery, and empty callbacks, which are refused with one log line.
 * The capturing logger serves both to check those lines and to show that the other operations
 * write none. Plain functions cannot capture calls_, so they reach it through a global pointer
 * that a test has to set first.
 */
#include "busport/registry/ChannelRegistration.h"

#include <cctype>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/interfaces/LocalMessage.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/PrintableBytes.h"
#include "tests/support/ScopedLogger.h"

namespace {

using busport_test::CapturingLogger;
using busport_test::makeMessage;
using busport_test::ScopedLogger;
using std::string;
using std::vector;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

typedef boost::shared_ptr<LocalMessage> MessagePtr;

// Owns the table under test. The capturing logger is installed before the
// table is built, because the table takes the default logger at construction.
class ChannelRegistrationTest : public ::testing::Test {
protected:
    // A callback that appends `name` to calls_ when it runs.
    MessageCallback recorder(const string& name) {
        // The lambda captures a pointer to the fixture's list and its own copy of the name, so it
        // still works after recorder() has returned, in any table and in any copy of the callable,
        // as long as the fixture lives.
        vector<string>* calls = &calls_;
        return [calls, name](MessagePtr) { calls->push_back(name); };
    }

    // Delivers a fresh message and returns the names of the callbacks it ran.
    vector<string> deliver(ChannelRegistration& table, const string& topic, const string& type) {
        // Clearing first makes the result cover this delivery alone. Tests that call
        // executeRegisteredCBs directly skip this step, and names from earlier deliveries would
        // add up unless they clear calls_ themselves.
        calls_.clear();
        // An exception from a callback leaves here before the list is returned, which is why the
        // throwing tests call the table directly and then read calls_.
        table.executeRegisteredCBs(makeMessage(topic, type));
        return calls_;
    }
    vector<string> deliver(const string& topic, const string& type) { return deliver(table_, topic, type); }

    CapturingLogger logger_;
    // Members are built in declaration order: moving table_ above this line would give it whatever
    // logger was the default before, and the checks on logger_ would no longer see its lines.
    ScopedLogger installLogger_{&logger_};
    ChannelRegistration table_;
    vector<string> calls_;
};

TEST_F(ChannelRegistrationTest, NewTableCallsNothingAndWritesNothing) {
    EXPECT_THAT(deliver("topic", "type"), IsEmpty());
    // An empty topic with an empty type gives the empty key, which is a key like the others and
    // has no callbacks either.
    EXPECT_THAT(deliver("", ""), IsEmpty());
    EXPECT_THAT(logger_.lines(), IsEmpty());
}

TEST_F(ChannelRegistrationTest, EquivalentAddressesShareOneKeyInRegistrationOrder) {
    // The first three registrations all give the key "abc": "ab" + "c" twice and "a" + "bc" once.
    // The later ones give "abd", "ab" and "abcd".
    table_.registerCB(MessageAddress("ab", "c"), recorder("A"));
    table_.registerCB(MessageAddress("ab", "c"), recorder("B"));
    table_.registerCB(MessageAddress("a", "bc"), recorder("C"));
    // Addresses whose concatenations extend or share a prefix with "abc":
    // other classes, which must not be reached.
    table_.registerCB(MessageAddress("ab", "d"), recorder("X"));
    table_.registerCB(MessageAddress("ab", ""), recorder("Y"));
    table_.registerCB(MessageAddress("abc", "d"), recorder("Z"));

    // The same three callbacks run for every split of "abc", ordered by registration and not
    // grouped by the address they were registered with.
    EXPECT_THAT(deliver("ab", "c"), ElementsAre("A", "B", "C"));
    EXPECT_THAT(deliver("a", "bc"), ElementsAre("A", "B", "C"));
    EXPECT_THAT(deliver("abc", ""), ElementsAre("A", "B", "C"));
    EXPECT_THAT(deliver("", "abc"), ElementsAre("A", "B", "C"));
    EXPECT_THAT(deliver("ab", "d"), ElementsAre("X"));
    EXPECT_THAT(logger_.lines(), IsEmpty());
}

TEST_F(ChannelRegistrationTest, SameCallableTwiceIsCalledTwice) {
    // One callable object is registered twice, which shows that the table does not merge equal
    // entries.
    const MessageCallback callback = recorder("A");
    table_.registerCB(MessageAddress("t", "m"), callback);
    table_.registerCB(MessageAddress("t", "m"), callback);
    EXPECT_THAT(deliver("t", "m"), ElementsAre("A", "A"));
}

TEST_F(ChannelRegistrationTest, MessageOfAnotherTypeOnARegisteredTopicIsDroppedSilently) {
    table_.registerCB(MessageAddress("event://topic", "Started"), recorder("A"));
    // The match is on the whole key. An empty type leaves only the beginning of the registered
    // key, and "Started!" extends it by one character; neither counts as a match.
    EXPECT_THAT(deliver("event://topic", "Stopped"), IsEmpty());
    EXPECT_THAT(deliver("event://topic", ""), IsEmpty());
    EXPECT_THAT(deliver("event://topic", "Started!"), IsEmpty());
    EXPECT_THAT(logger_.lines(), IsEmpty());
}

// Keeps one count in itself and one behind a pointer, and records the value
// of its own count at the start of each call.
struct CountingFunctor {
    // Lives in the functor, so a change to it is lost with the copy that made it.
    int ownCount;
    // Points outside the functor, so the increments of all copies add up in one place.
    int* sharedCount;
    vector<int>* ownCountsSeen;

    void operator()(MessagePtr) {
        // The value is recorded before the increment: a fresh copy of a functor registered with 5
        // records 5, whereas a stored object called again would record 6 the second time.
        ownCountsSeen->push_back(ownCount);
        ++ownCount;
        ++*sharedCount;
    }
};

TEST_F(ChannelRegistrationTest, EveryCallRunsAFreshCopyOfTheStoredCallable) {
    int sharedCount = 0;
    vector<int> ownCountsSeen;
    table_.registerCB(MessageAddress("t", "m"), CountingFunctor{5, &sharedCount, &ownCountsSeen});
    table_.registerCB(MessageAddress("t", "m"), CountingFunctor{5, &sharedCount, &ownCountsSeen});

    for (int i = 0; i < 3; ++i) {
        table_.executeRegisteredCBs(makeMessage("t", "m"));
    }

    // Two entries times three deliveries make six calls. Each sees the registered 5, while the
    // count behind the pointer reaches 6.
    EXPECT_THAT(ownCountsSeen, ElementsAre(5, 5, 5, 5, 5, 5));
    EXPECT_EQ(sharedCount, 6);
}

TEST_F(ChannelRegistrationTest, EveryCallbackReceivesTheOneMessage) {
    vector<const LocalMessage*> seen;
    MessagePtr kept;
    const auto record = [&seen](MessagePtr message) { seen.push_back(message.get()); };
    table_.registerCB(MessageAddress("t", "m"), record);
    table_.registerCB(MessageAddress("t", "m"), [&kept](MessagePtr message) { kept = message; });
    // "" + "tm" is the same key as "t" + "m", so this entry belongs to the same delivery and
    // `record` runs twice in all.
    table_.registerCB(MessageAddress("", "tm"), record);

    MessagePtr message = makeMessage("t", "m");
    const LocalMessage* const sent = message.get();
    // A weak pointer does not keep the message alive, so it can tell later whether any owner is
    // left.
    const boost::weak_ptr<LocalMessage> watch = message;
    table_.executeRegisteredCBs(message);
    // Gives up the test's own reference. From here `kept` should be the only owner, so the message
    // must be gone once that is reset too.
    message.reset();

    EXPECT_THAT(seen, ElementsAre(sent, sent));
    EXPECT_EQ(kept.get(), sent);
    // The table holds no pointer of its own after the delivery.
    kept.reset();
    EXPECT_TRUE(watch.expired());
}

// Plain functions are called without a boost::function copy of their own;
// they must still run in registration order among function objects, get the
// message, and end the delivery when they throw.
vector<string>* plainCalls = nullptr;
// Holds only the address for comparison and does not own the message.
const LocalMessage* plainSeen = nullptr;
// Dereferences plainCalls unchecked, so a test must point it at a list before any delivery that
// reaches this function.
void plainRecorder(MessagePtr message) {
    plainCalls->push_back("Plain");
    plainSeen = message.get();
}
// Records its name before throwing, so that a test can tell that it was reached.
void plainThrower(MessagePtr) {
    plainCalls->push_back("PlainThrower");
    throw std::runtime_error("plain function failed");
}

TEST_F(ChannelRegistrationTest, PlainFunctionsRunInOrderAmongFunctionObjects) {
    // Both plain functions write to the same list as the recorders, which makes the order between
    // the two kinds of callback visible.
    plainCalls = &calls_;
    table_.registerCB(MessageAddress("t", "m"), recorder("A"));
    table_.registerCB(MessageAddress("t", "m"), &plainRecorder);
    table_.registerCB(MessageAddress("", "tm"), recorder("C"));
    table_.registerCB(MessageAddress("t", "m"), &plainRecorder);

    MessagePtr message = makeMessage("t", "m");
    calls_.clear();
    table_.executeRegisteredCBs(message);
    EXPECT_THAT(calls_, ElementsAre("A", "Plain", "C", "Plain"));
    EXPECT_EQ(plainSeen, message.get());
    // Only the local pointer is left, so neither the table nor a callback kept a reference after
    // the delivery.
    EXPECT_EQ(message.use_count(), 1);

    // Joins the class behind the four existing entries, which therefore still run before the
    // exception; "After" follows the thrower and must not run.
    table_.registerCB(MessageAddress("t", "m"), &plainThrower);
    table_.registerCB(MessageAddress("t", "m"), recorder("After"));
    calls_.clear();
    EXPECT_THROW(table_.executeRegisteredCBs(message), std::runtime_error);
    EXPECT_THAT(calls_, ElementsAre("A", "Plain", "C", "Plain", "PlainThrower"));
    EXPECT_EQ(message.use_count(), 1);
    // calls_ ends with this fixture, so the global must not go on pointing at it.
    plainCalls = nullptr;
}

TEST_F(ChannelRegistrationTest, CallbackRegisteredDuringDeliveryUnderTheKeyRunsInThatDelivery) {
    ChannelRegistration& table = table_;
    // Both recorders are made up front and captured by value, so every run of A registers another
    // copy of each.
    const MessageCallback late = recorder("Late");
    const MessageCallback elsewhere = recorder("Elsewhere");
    vector<string>* calls = &calls_;
    table_.registerCB(MessageAddress("ab", "c"), [&table, late, elsewhere, calls](MessagePtr) {
        calls->push_back("A");
        // Under an equivalent address split differently, which joins the
        // class being walked, and under another key, whose class this
        // delivery never walks (RegistrationDuringDeliveryTest has more).
        table.registerCB(MessageAddress("a", "bc"), late);
        table.registerCB(MessageAddress("ab", "d"), elsewhere);
    });
    table_.registerCB(MessageAddress("ab", "c"), recorder("B"));

    // A appends Late to the class while it is being walked. The walk goes on to B and then reaches
    // the new entry, so it must not stop at the number of entries present at the start.
    EXPECT_THAT(deliver("ab", "c"), ElementsAre("A", "B", "Late"));
    // The first Late stays; A adds a second one, which runs after it.
    EXPECT_THAT(deliver("ab", "c"), ElementsAre("A", "B", "Late", "Late"));
    // A has run twice by now and registered Elsewhere each time, hence two entries under "abd".
    EXPECT_THAT(deliver("ab", "d"), ElementsAre("Elsewhere", "Elsewhere"));
}

TEST_F(ChannelRegistrationTest, ThrowingCallbackEndsThatDeliveryAndLeavesTheTableAsItWas) {
    int throwsLeft = 1;
    vector<string>* calls = &calls_;
    table_.registerCB(MessageAddress("t", "m"), recorder("A"));
    // The counter is captured by reference because each call runs a fresh copy of the callable. A
    // counter held in the lambda would start at 1 again in every delivery and the thrower would
    // never stop throwing.
    table_.registerCB(MessageAddress("t", "m"), [calls, &throwsLeft](MessagePtr) {
        calls->push_back("Thrower");
        if (throwsLeft > 0) {
            --throwsLeft;
            throw std::runtime_error("callback failed");
        }
    });
    table_.registerCB(MessageAddress("t", "m"), recorder("C"));

    MessagePtr message = makeMessage("t", "m");
    EXPECT_THROW(table_.executeRegisteredCBs(message), std::runtime_error);
    EXPECT_THAT(calls_, ElementsAre("A", "Thrower"));
    // Every copy of the message pointer was released on the way out.
    EXPECT_EQ(message.use_count(), 1);

    // throwsLeft is now 0, so the same three entries run through to C, which shows that the
    // exception removed none of them.
    EXPECT_THAT(deliver("t", "m"), ElementsAre("A", "Thrower", "C"));
}

TEST_F(ChannelRegistrationTest, UnregisterByEquivalentAddressRemovesTheWholeKeyOnly) {
    // Three classes are interleaved here: "abc" holds A and B, "abd" holds X1, X2 and X3 under
    // three different splits, and "ab" holds Y.
    table_.registerCB(MessageAddress("ab", "c"), recorder("A"));
    table_.registerCB(MessageAddress("abc", ""), recorder("B"));
    table_.registerCB(MessageAddress("ab", "d"), recorder("X1"));
    table_.registerCB(MessageAddress("ab", ""), recorder("Y"));
    table_.registerCB(MessageAddress("a", "bd"), recorder("X2"));
    table_.registerCB(MessageAddress("", "abd"), recorder("X3"));

    table_.unregisterCBs(MessageAddress("a", "bc"));

    EXPECT_THAT(deliver("ab", "c"), IsEmpty());
    EXPECT_THAT(deliver("abc", ""), IsEmpty());
    // The survivors keep their order although entries registered between them were removed.
    EXPECT_THAT(deliver("ab", "d"), ElementsAre("X1", "X2", "X3"));
    EXPECT_THAT(deliver("ab", ""), ElementsAre("Y"));

    // A later registration under the removed key starts a fresh class.
    table_.registerCB(MessageAddress("ab", "c"), recorder("New"));
    EXPECT_THAT(deliver("a", "bc"), ElementsAre("New"));
    EXPECT_THAT(logger_.lines(), IsEmpty());
}

TEST_F(ChannelRegistrationTest, UnregisterAllRemovesEveryEntryAndTheTableStaysUsable) {
    table_.registerCB(MessageAddress("t", "m"), recorder("A"));
    table_.registerCB(MessageAddress("u", "n"), recorder("B"));
    // The empty key is included because it must be removed like any other.
    table_.registerCB(MessageAddress("", ""), recorder("C"));

    table_.unregisterAll();

    EXPECT_THAT(deliver("t", "m"), IsEmpty());
    EXPECT_THAT(deliver("u", "n"), IsEmpty());
    EXPECT_THAT(deliver("", ""), IsEmpty());
    table_.registerCB(MessageAddress("t", "m"), recorder("D"));
    EXPECT_THAT(deliver("t", "m"), ElementsAre("D"));
}

TEST_F(ChannelRegistrationTest, RemovingWhatIsAbsentChangesNothingAndWritesNothing) {
    ChannelRegistration empty;
    empty.unregisterAll();
    empty.unregisterCBs(MessageAddress("t", "m"));
    EXPECT_THAT(deliver(empty, "t", "m"), IsEmpty());

    table_.registerCB(MessageAddress("t", "m"), recorder("A"));
    table_.registerCB(MessageAddress("t", "m"), recorder("B"));
    // None of these three keys equals "tm": "tn" differs in its last character, "t" is a prefix of
    // it and the empty key is a prefix of everything. Removal by prefix would lose A and B here.
    table_.unregisterCBs(MessageAddress("t", "n"));
    table_.unregisterCBs(MessageAddress("t", ""));
    table_.unregisterCBs(MessageAddress("", ""));
    EXPECT_THAT(deliver("t", "m"), ElementsAre("A", "B"));
    EXPECT_THAT(logger_.lines(), IsEmpty());
}

TEST_F(ChannelRegistrationTest, CopyHoldsItsOwnEntriesInOrder) {
    // Held by pointer so that the source can be destroyed while the copy is still in use.
    std::unique_ptr<ChannelRegistration> source(new ChannelRegistration);
    source->registerCB(MessageAddress("ab", "c"), recorder("A"));
    source->registerCB(MessageAddress("a", "bc"), recorder("B"));
    source->registerCB(MessageAddress("u", "n"), recorder("U"));

    ChannelRegistration copy(*source);
    // Each side is changed after the copying, one by a removal and one by an addition, so that
    // shared storage would show up in either table.
    copy.unregisterCBs(MessageAddress("u", "n"));
    source->registerCB(MessageAddress("ab", "c"), recorder("SourceOnly"));

    EXPECT_THAT(deliver(copy, "ab", "c"), ElementsAre("A", "B"));
    EXPECT_THAT(deliver(copy, "u", "n"), IsEmpty());
    EXPECT_THAT(deliver(*source, "ab", "c"), ElementsAre("A", "B", "SourceOnly"));
    EXPECT_THAT(deliver(*source, "u", "n"), ElementsAre("U"));

    // The copy's callables are its own: they outlive the source.
    source.reset();
    EXPECT_THAT(deliver(copy, "abc", ""), ElementsAre("A", "B"));
}

TEST_F(ChannelRegistrationTest, CopiedCallableKeepsItsRegisteredStateInTheCopy) {
    int sharedCount = 0;
    vector<int> ownCountsSeen;
    table_.registerCB(MessageAddress("t", "m"), CountingFunctor{2, &sharedCount, &ownCountsSeen});
    // Delivers once before copying. Had this call changed the stored functor, the copy would start
    // from 3 and the list below would read 2, 3.
    table_.executeRegisteredCBs(makeMessage("t", "m"));

    ChannelRegistration copy(table_);
    copy.executeRegisteredCBs(makeMessage("t", "m"));

    EXPECT_THAT(ownCountsSeen, ElementsAre(2, 2));
    // The copied functor still holds the same pointer, so the calls through both tables are
    // counted together.
    EXPECT_EQ(sharedCount, 2);
}

TEST_F(ChannelRegistrationTest, AssignmentReplacesTheEntriesWithIndependentCopies) {
    ChannelRegistration target;
    // One old entry has a key that the source also uses and one has a key it lacks, so that
    // merging instead of replacing would be noticed in both cases.
    target.registerCB(MessageAddress("ab", "c"), recorder("Old"));
    target.registerCB(MessageAddress("x", "y"), recorder("OldX"));
    table_.registerCB(MessageAddress("ab", "c"), recorder("A"));
    table_.registerCB(MessageAddress("a", "bc"), recorder("B"));

    ChannelRegistration& result = (target = table_);
    EXPECT_EQ(&result, &target);

    EXPECT_THAT(deliver(target, "ab", "c"), ElementsAre("A", "B"));
    EXPECT_THAT(deliver(target, "x", "y"), IsEmpty());

    // Emptying the target must leave the source's entries alone.
    target.unregisterAll();
    EXPECT_THAT(deliver("ab", "c"), ElementsAre("A", "B"));

    // Assigning an empty table empties the target.
    ChannelRegistration empty;
    table_ = empty;
    EXPECT_THAT(deliver("ab", "c"), IsEmpty());
}

TEST_F(ChannelRegistrationTest, SelfAssignmentKeepsEveryEntry) {
    table_.registerCB(MessageAddress("ab", "c"), recorder("A"));
    table_.registerCB(MessageAddress("a", "bc"), recorder("B"));
    table_.registerCB(MessageAddress("u", "n"), recorder("U"));

    ChannelRegistration& self = table_;
    // Source and target are one object here. An assignment that cleared its target before copying
    // would lose every entry.
    ChannelRegistration& result = (table_ = self);

    EXPECT_EQ(&result, &table_);
    EXPECT_THAT(deliver("ab", "c"), ElementsAre("A", "B"));
    EXPECT_THAT(deliver("u", "n"), ElementsAre("U"));
}

TEST_F(ChannelRegistrationTest, EmptyMessagePointerCallsNothing) {
    // Registered under the empty key, so that a table treating a null pointer as a message with
    // empty topic and type would run this callback and fail the test.
    table_.registerCB(MessageAddress("", ""), recorder("A"));
    table_.executeRegisteredCBs(MessagePtr());
    EXPECT_THAT(calls_, IsEmpty());
    EXPECT_THAT(logger_.lines(), IsEmpty());
}

// One refused registration: the address, and the message the line must carry.
struct EmptyCallbackCase {
    string topic;
    string type;
};

// GoogleTest prints a failing parameter with this operator. The strings go through printableBytes
// because some cases hold bytes outside ASCII.
std::ostream& operator<<(std::ostream& out, const EmptyCallbackCase& c) {
    return out << "topic '" << busport_test::printableBytes(c.topic) << "', type '"
               << busport_test::printableBytes(c.type) << "'";
}

// Adds only the parameter interface, since the base fixture already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class ChannelRegistrationLogTest : public ChannelRegistrationTest,
                                   public ::testing::WithParamInterface<EmptyCallbackCase> {};

// Checks `line` is "ChannelRegistration.cpp[<digits>] -> <message>" exactly.
void expectLogLine(const string& line, const string& message) {
    const string file = "ChannelRegistration.cpp";
    // The ASSERT checks return from this helper only, and the calling test goes on after a
    // failure.
    ASSERT_EQ(line.compare(0, file.size() + 1, file + "["), 0) << line;
    // Steps past the file name and "[". For "ChannelRegistration.cpp[12] -> m" the name has 23
    // characters, so the digits start at 24 and the loop stops at 26, on the "]".
    std::size_t position = file.size() + 1;
    const std::size_t digitsStart = position;
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // above 0x7f can yield.
    while (position < line.size() && std::isdigit(static_cast<unsigned char>(line[position])) != 0) {
        ++position;
    }
    ASSERT_GT(position, digitsStart) << "no line number in: " << line;
    // A number with a leading zero is refused.
    EXPECT_NE(line[digitsStart], '0') << line;
    EXPECT_EQ(line.substr(position), "] -> " + message);
}

TEST_P(ChannelRegistrationLogTest, EmptyCallbackWritesOneLineAndStoresNothing) {
    const EmptyCallbackCase& c = GetParam();
    const MessageAddress address(c.topic, c.type);

    table_.registerCB(address, MessageCallback());

    const vector<string> lines = logger_.lines();
    // Must be an ASSERT, because the next step reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    expectLogLine(lines[0], "Busport: Error registering callback to topic " + c.topic + " and type " + c.type +
                                ". Callback reference is NULL");
    // A stored empty callback would not go unnoticed: calling an empty boost::function throws.
    EXPECT_THAT(deliver(c.topic, c.type), IsEmpty());
}

// The last case puts a byte above 0x7f on each side of the split. A hex escape takes in every hex
// digit after it, so "\x80m" works only because "m" is not one.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ChannelRegistrationLogTest,
    ::testing::Values(EmptyCallbackCase{RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_STARTED},
                      EmptyCallbackCase{"", ""}, EmptyCallbackCase{"topic", ""}, EmptyCallbackCase{"", "type"},
                      // Spliced as they are: no quoting, no escaping, no formatting.
                      EmptyCallbackCase{"a \"quoted\" %s topic", "type\\with\\backslashes"},
                      EmptyCallbackCase{"t\xff", "\x80m"}));

TEST_F(ChannelRegistrationTest, EmptyCallbackLeavesExistingEntriesAndEveryLineIsTheSameStatement) {
    table_.registerCB(MessageAddress("t", "m"), recorder("A"));
    // A boost::function built from a null function pointer is empty, so this must be refused just
    // like a default-constructed one.
    void (*const nullFunction)(MessagePtr) = nullptr;

    table_.registerCB(MessageAddress("t", "m"), MessageCallback());
    table_.registerCB(MessageAddress("t", "m"), MessageCallback(nullFunction));

    const vector<string> lines = logger_.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The comparison includes the number in brackets, so both refusals have to be logged from the
    // same source line.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_THAT(deliver("t", "m"), ElementsAre("A"));
}

TEST_F(ChannelRegistrationTest, LinesGoToTheLoggerTakenAtConstructionAndCopiedWithTheTable) {
    CapturingLogger later;
    // table_ was built with the fixture and took logger_. Only tables constructed after this line,
    // such as builtLater, take the second logger.
    ScopedLogger installLater(&later);
    ChannelRegistration builtLater;

    table_.registerCB(MessageAddress("first", ""), MessageCallback());
    ChannelRegistration copy(table_);
    copy.registerCB(MessageAddress("copy", ""), MessageCallback());
    builtLater.registerCB(MessageAddress("later", ""), MessageCallback());
    // Assignment replaces the logger along with the entries: builtLater wrote "later" to the
    // second logger, but its next line goes to logger_.
    builtLater = table_;
    builtLater.registerCB(MessageAddress("assigned", ""), MessageCallback());

    const vector<string> lines = logger_.lines();
    // "first", "copy" and "assigned" end up in logger_, which leaves only "later" for the other
    // one.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("topic first and"));
    EXPECT_THAT(lines[1], ::testing::HasSubstr("topic copy and"));
    EXPECT_THAT(lines[2], ::testing::HasSubstr("topic assigned and"));
    const vector<string> laterLines = later.lines();
    ASSERT_EQ(laterLines.size(), 1u);
    EXPECT_THAT(laterLines[0], ::testing::HasSubstr("topic later and"));
}

}  // namespace
