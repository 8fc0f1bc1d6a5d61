// Removing entries from inside a callback, while the table delivers to it.
//
// Every case records which callbacks ran, in which order, in the delivery
// that made the change and in the next one. Removed entries are not called
// later in the delivery that removed them and are gone when it ends; entries
// added under the message's key are still called in that delivery. The
// sanitizer builds check that the walk never touches a released entry.
#include "busport/registry/ChannelRegistration.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/CallRecorder.h"
#include "tests/support/MakeMessage.h"

namespace {

using busport_test::makeMessage;
using Calls = busport_test::CallRecorder::Calls;

const MessageAddress kX("event://x", "Tick");
const MessageAddress kXSplit("event://xTi", "ck");  // equivalent to kX
const MessageAddress kY("event://y", "Tock");

class TableRemovalDuringDeliveryTest : public ::testing::Test, protected busport_test::CallRecorder {
protected:
    // The callbacks one delivery of `address` to `target` ran, in order.
    Calls deliver(ChannelRegistration& target, const MessageAddress& address) {
        calls.clear();
        target.executeRegisteredCBs(makeMessage(address.getTopic(), address.getMsgType()));
        return calls;
    }
    Calls deliver(const MessageAddress& address) { return deliver(table, address); }

    ChannelRegistration table;
};

TEST_F(TableRemovalDuringDeliveryTest, UnregisterFromCallbackSkipsTheRemovedRestOfTheWalk) {
    table.registerCB(kX, callback("A"));
    table.registerCB(kX, callback("B", [&] { table.unregisterCBs(kX); }));
    table.registerCB(kXSplit, callback("C"));
    table.registerCB(kY, callback("D"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "B"}));
    EXPECT_EQ(deliver(kX), Calls{});
    EXPECT_EQ(deliver(kY), Calls{"D"});
}

TEST_F(TableRemovalDuringDeliveryTest, OneShotCallbackRemovingItsOwnAddressRunsOnce) {
    const MessageAddress oneShot("event://x", "Once");
    table.registerCB(oneShot, callback("once", [&] { table.unregisterCBs(oneShot); }));
    table.registerCB(kX, callback("steady"));

    EXPECT_EQ(deliver(oneShot), Calls{"once"});
    EXPECT_EQ(deliver(oneShot), Calls{});
    EXPECT_EQ(deliver(kX), Calls{"steady"});
}

TEST_F(TableRemovalDuringDeliveryTest, UnregisterOfAnotherKeyFromCallbackLeavesTheWalkedKey) {
    table.registerCB(kY, callback("Y1"));
    table.registerCB(kX, callback("A", [&] { table.unregisterCBs(kY); }));
    table.registerCB(kX, callback("B"));
    table.registerCB(kY, callback("Y2"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "B"}));
    EXPECT_EQ(deliver(kY), Calls{});
    EXPECT_EQ(deliver(kX), (Calls{"A", "B"}));
}

TEST_F(TableRemovalDuringDeliveryTest, UnregisterAllFromCallbackEmptiesTheTable) {
    table.registerCB(kX, callback("A"));
    table.registerCB(kX, callback("B", [&] { table.unregisterAll(); }));
    table.registerCB(kX, callback("C"));
    table.registerCB(kY, callback("D"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "B"}));
    EXPECT_EQ(deliver(kX), Calls{});
    EXPECT_EQ(deliver(kY), Calls{});
}

TEST_F(TableRemovalDuringDeliveryTest, RemovalThenRegistrationUnderTheKeyRunsOnlyTheNewEntry) {
    table.registerCB(kX, callback("A", [&] {
                         table.unregisterCBs(kX);
                         table.registerCB(kXSplit, callback("N"));
                     }));
    table.registerCB(kX, callback("B"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "N"}));
    EXPECT_EQ(deliver(kX), Calls{"N"});
}

TEST_F(TableRemovalDuringDeliveryTest, AssignmentFromCallbackReplacesTheEntries) {
    ChannelRegistration other;
    other.registerCB(kX, callback("E"));
    other.registerCB(kY, callback("F"));
    table.registerCB(kX, callback("A", [&] { table = other; }));
    table.registerCB(kX, callback("B"));
    table.registerCB(kY, callback("D"));

    // A's own and B's entries are gone; E, copied in under the message's key,
    // counts as registered during the delivery and runs in it.
    EXPECT_EQ(deliver(kX), (Calls{"A", "E"}));
    EXPECT_EQ(deliver(kX), Calls{"E"});
    EXPECT_EQ(deliver(kY), Calls{"F"});
    // The source is untouched.
    EXPECT_EQ(deliver(other, kX), Calls{"E"});
}

TEST_F(TableRemovalDuringDeliveryTest, SelfAssignmentFromCallbackChangesNothing) {
    table.registerCB(kX, callback("A", [&] {
                         ChannelRegistration& self = table;
                         table = self;
                     }));
    table.registerCB(kX, callback("B"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "B"}));
    EXPECT_EQ(deliver(kX), (Calls{"A", "B"}));
}

TEST_F(TableRemovalDuringDeliveryTest, CopyMadeDuringDeliveryHoldsOnlyTheRemainingEntries) {
    std::unique_ptr<ChannelRegistration> copy;
    table.registerCB(kX, callback("A", [&] {
                         if (!copy) {
                             table.unregisterCBs(kY);
                             copy.reset(new ChannelRegistration(table));
                         }
                     }));
    table.registerCB(kY, callback("Y"));

    EXPECT_EQ(deliver(kX), Calls{"A"});
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(deliver(*copy, kY), Calls{});
    EXPECT_EQ(deliver(*copy, kX), Calls{"A"});
}

TEST_F(TableRemovalDuringDeliveryTest, RemovalInNestedDeliveryIsErasedWhenTheOutermostWalkEnds) {
    int depth = 0;
    table.registerCB(kX, callback("A", [&] {
                         if (depth++ == 0) {
                             // The inner walk removes every entry under the key ...
                             table.executeRegisteredCBs(makeMessage(kX.getTopic(), kX.getMsgType()));
                             // ... yet the outer walk still stands on A's entry: it goes on
                             // to an entry added now and skips the removed ones.
                             table.registerCB(kX, callback("D"));
                         }
                     }));
    table.registerCB(kX, callback("B", [&] { table.unregisterCBs(kX); }));
    table.registerCB(kX, callback("C"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "A", "B", "D"}));
    EXPECT_EQ(deliver(kX), Calls{"D"});
}

TEST_F(TableRemovalDuringDeliveryTest, RemovalFromAnOuterTableWhileAnotherTableDelivers) {
    ChannelRegistration inner;
    inner.registerCB(kY, callback("inner", [&] { table.unregisterAll(); }));
    table.registerCB(kX,
                     callback("A", [&] { inner.executeRegisteredCBs(makeMessage(kY.getTopic(), kY.getMsgType())); }));
    table.registerCB(kX, callback("B"));

    EXPECT_EQ(deliver(kX), (Calls{"A", "inner"}));
    EXPECT_EQ(deliver(kX), Calls{});
    EXPECT_EQ(deliver(inner, kY), Calls{"inner"});
}

// The walked class keeps its place while callbacks make the table large
// enough to be hashed, and while removals that end the walk bring it back to
// a few classes.
TEST_F(TableRemovalDuringDeliveryTest, WalkKeepsItsClassWhileTheIndexGrowsAndShrinks) {
    std::vector<MessageAddress> others;
    for (int i = 0; i < 40; ++i) {
        others.emplace_back("event://unit/" + std::to_string(i), "Status");
    }
    table.registerCB(kX, callback("grow", [&] {
                         for (const MessageAddress& other : others) {
                             table.registerCB(other, callback(other.getTopic()));
                         }
                         table.registerCB(kXSplit, callback("added while growing"));
                     }));
    EXPECT_EQ(deliver(kX), (Calls{"grow", "added while growing"}));
    EXPECT_EQ(deliver(others.back()), Calls{others.back().getTopic()});

    table.registerCB(kY, callback("shrink", [&] {
                         for (const MessageAddress& other : others) {
                             table.unregisterCBs(other);
                         }
                         table.unregisterCBs(kX);
                         table.registerCB(kY, callback("added while shrinking"));
                     }));
    EXPECT_EQ(deliver(kY), (Calls{"shrink", "added while shrinking"}));
    EXPECT_EQ(deliver(others.front()), Calls{});
    EXPECT_EQ(deliver(kX), Calls{});
    EXPECT_EQ(deliver(kY), (Calls{"shrink", "added while shrinking", "added while shrinking"}));
}

TEST_F(TableRemovalDuringDeliveryTest, ThrowAfterRemovalLeavesTheTableConsistent) {
    bool throwNow = true;
    table.registerCB(kY, callback("Y"));
    table.registerCB(kX, callback("A", [&] {
                         table.unregisterCBs(kY);
                         table.unregisterCBs(kX);
                         table.registerCB(kX, callback("T", [&] {
                                              if (throwNow) {
                                                  throwNow = false;
                                                  throw std::runtime_error("callback failed");
                                              }
                                          }));
                     }));
    table.registerCB(kX, callback("B"));

    calls.clear();
    EXPECT_THROW(table.executeRegisteredCBs(makeMessage(kX.getTopic(), kX.getMsgType())), std::runtime_error);
    EXPECT_EQ(calls, (Calls{"A", "T"}));
    // The removals stand and the walk's bookkeeping was unwound: the next
    // deliveries see only T, and a removal outside delivery is immediate.
    EXPECT_EQ(deliver(kY), Calls{});
    EXPECT_EQ(deliver(kX), Calls{"T"});
    table.unregisterCBs(kX);
    EXPECT_EQ(deliver(kX), Calls{});
}

}  // namespace
