#include "busport/registry/MessageAddress.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/PrintableBytes.h"

namespace {

using std::string;

TEST(MessageAddressTest, ConstructorTakesTopicFirst) {
    const MessageAddress address("event://topic", "Type");
    EXPECT_EQ(address.getTopic(), "event://topic");
    EXPECT_EQ(address.getMsgType(), "Type");

    const MessageAddress swapped("Type", "event://topic");
    EXPECT_EQ(swapped.getTopic(), "Type");
    EXPECT_EQ(swapped.getMsgType(), "event://topic");
}

TEST(MessageAddressTest, GettersReturnIndependentCopies) {
    const MessageAddress address("topic", "type");
    string topic = address.getTopic();
    string type = address.getMsgType();
    topic += "changed";
    type.clear();
    EXPECT_EQ(address.getTopic(), "topic");
    EXPECT_EQ(address.getMsgType(), "type");
}

TEST(MessageAddressTest, CopyAndAssignmentAreIndependent) {
    MessageAddress original("a", "b");
    MessageAddress copy(original);
    MessageAddress assigned("x", "y");
    assigned = original;
    original = MessageAddress("changed", "too");
    EXPECT_EQ(copy.getTopic(), "a");
    EXPECT_EQ(copy.getMsgType(), "b");
    EXPECT_EQ(assigned.getTopic(), "a");
    EXPECT_EQ(assigned.getMsgType(), "b");

    MessageAddress& self = assigned;
    assigned = self;
    EXPECT_TRUE(assigned == MessageAddress("a", "b"));
}

// One ordering case: a < b must hold exactly when b's concatenation
// (topic + type) sorts strictly before a's, byte by byte as unsigned values.
struct OrderCase {
    MessageAddress a;
    MessageAddress b;
    bool aLessB;  // expected a < b
    bool bLessA;  // expected b < a
    bool equal;   // expected a == b
};

std::ostream& operator<<(std::ostream& out, const OrderCase& c) {
    return out << "(" << busport_test::printableBytes(c.a.getTopic()) << "|"
               << busport_test::printableBytes(c.a.getMsgType()) << ") vs ("
               << busport_test::printableBytes(c.b.getTopic()) << "|" << busport_test::printableBytes(c.b.getMsgType())
               << ")";
}

class MessageAddressOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MessageAddressOrderTest, FollowsReversedConcatenationOrder) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(c.a < c.b, c.aLessB);
    EXPECT_EQ(c.b < c.a, c.bLessA);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_FALSE(c.a < c.a);
    EXPECT_FALSE(c.b < c.b);
}

const string kHigh(1, static_cast<char>(0x80));  // a byte of 128
const string kTop(1, static_cast<char>(0xFF));   // a byte of 255
const string kZero(1, '\0');

INSTANTIATE_TEST_SUITE_P(Cases, MessageAddressOrderTest,
                         ::testing::Values(
                             // Both empty: equal and equivalent.
                             OrderCase{{"", ""}, {"", ""}, false, false, true},
                             // Reversed sense: "a" sorts first, so ("b") < ("a").
                             OrderCase{{"a", ""}, {"b", ""}, false, true, false},
                             // The proper prefix sorts first, so the longer address is the lesser.
                             OrderCase{{"abc", ""}, {"ab", ""}, true, false, false},
                             // Split differently but the same concatenation: equivalent, not equal.
                             OrderCase{{"ab", "c"}, {"a", "bc"}, false, false, false},
                             OrderCase{{"abc", ""}, {"", "abc"}, false, false, false},
                             OrderCase{{"", "abc"}, {"a", "bc"}, false, false, false},
                             // The type takes part in the order after the topic.
                             OrderCase{{"topic", "A"}, {"topic", "B"}, false, true, false},
                             OrderCase{{"topic", "AgentStarted"}, {"topic", "AgentStarted"}, false, false, true},
                             // The boundary of the split matters only through the bytes.
                             OrderCase{{"ab", "d"}, {"a", "bc"}, true, false, false},
                             // Bytes of 128 and above sort after every byte below 128.
                             OrderCase{{kHigh, ""}, {"\x7f", ""}, true, false, false},
                             OrderCase{{"x", kTop}, {"x", "z"}, true, false, false},
                             OrderCase{{"t" + kHigh, "a"}, {"t", kHigh + "a"}, false, false, false},
                             // A zero byte is an ordinary byte, below every other.
                             OrderCase{{"a" + kZero, ""}, {"a", ""}, true, false, false},
                             OrderCase{{"a", kZero + "b"}, {"a" + kZero, "b"}, false, false, false}));

TEST(MessageAddressTest, SortingAscendingGivesDescendingConcatenations) {
    std::vector<MessageAddress> addresses = {{"b", ""}, {"a", "c"}, {"", "ab"}, {"abc", ""}, {kHigh, ""}, {"", ""}};
    std::stable_sort(addresses.begin(), addresses.end());
    std::vector<string> concatenations;
    for (const auto& address : addresses) {
        concatenations.push_back(address.getTopic() + address.getMsgType());
    }
    EXPECT_EQ(concatenations, (std::vector<string>{kHigh, "b", "ac", "abc", "ab", ""}));
}

}  // namespace
