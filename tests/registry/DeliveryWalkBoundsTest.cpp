// A callback that registers under another key during delivery: the new entry
// can land inside the walk's fixed range (between the message's entries and
// the next key, or after them at the end of the table), yet it is not the
// message's and must not be called. Found by the ChannelRegistration fuzz
// target (its first case is the input it reported, reduced).
#include "busport/registry/ChannelRegistration.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/MakeMessage.h"

namespace {

using busport_test::makeMessage;

struct WalkBoundsCase {
    const char* name;
    MessageAddress delivered;            // the running callback's address and the message's
    MessageAddress registeredDuring;     // what the running callback registers
    std::vector<MessageAddress> others;  // registered before, each recording its own name
};

std::ostream& operator<<(std::ostream& out, const WalkBoundsCase& c) { return out << c.name; }

class DeliveryWalkBoundsTest : public ::testing::TestWithParam<WalkBoundsCase> {
protected:
    MessageCallback recorder(const std::string& name) {
        return [this, name](boost::shared_ptr<LocalMessage>) { calls.push_back(name); };
    }

    ChannelRegistration table;
    std::vector<std::string> calls;
};

TEST_P(DeliveryWalkBoundsTest, EntryRegisteredUnderAnotherKeyIsNotCalledForTheMessage) {
    const WalkBoundsCase& c = GetParam();
    for (const MessageAddress& other : c.others) {
        table.registerCB(other, recorder("other:" + other.getTopic() + other.getMsgType()));
    }
    bool registered = false;
    table.registerCB(c.delivered, [&](boost::shared_ptr<LocalMessage>) {
        calls.push_back("running");
        if (!registered) {
            registered = true;
            table.registerCB(c.registeredDuring, recorder("new"));
        }
    });

    table.executeRegisteredCBs(makeMessage(c.delivered.getTopic(), c.delivered.getMsgType()));
    EXPECT_EQ(calls, std::vector<std::string>{"running"});

    // The new entry is in the table, under its own key.
    calls.clear();
    table.executeRegisteredCBs(makeMessage(c.registeredDuring.getTopic(), c.registeredDuring.getMsgType()));
    EXPECT_EQ(calls.back(), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryWalkBoundsTest,
    ::testing::Values(
        // "" sorts after every other key: the range ended the table.
        WalkBoundsCase{"AfterTheLastKey", MessageAddress("", "a"), MessageAddress("", ""), {}},
        // "a" sorts between "b" and "": inside the range's fixed end.
        WalkBoundsCase{"BeforeTheNextKey", MessageAddress("b", ""), MessageAddress("a", ""), {MessageAddress("", "")}},
        // A longer text with the message's as prefix sorts just after it.
        WalkBoundsCase{
            "PrefixExtended", MessageAddress("ab", ""), MessageAddress("a", "a"), {MessageAddress("a", "")}}),
    [](const ::testing::TestParamInfo<WalkBoundsCase>& info) { return std::string(info.param.name); });

}  // namespace
