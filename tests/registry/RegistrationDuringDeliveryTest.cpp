// A callback that registers under another key during a delivery adds to
// another equivalence class, or makes a new one, and the delivery walks only
// the message's class: the new entry is stored, but not called for that
// message. The keys lie right after the message's in MessageAddress's order
// (after every other key, just before the next key, extending the next key's
// text, one byte shorter than the message's text), where a table that walked
// a stretch of that order would reach the new entry. The first case is an input the
// ChannelRegistration fuzz target reported, reduced.
#include "busport/registry/ChannelRegistration.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/MakeMessage.h"

namespace {

using busport_test::makeMessage;

struct RegistrationCase {
    const char* name;
    MessageAddress delivered;            // the running callback's address and the message's
    MessageAddress registeredDuring;     // what the running callback registers
    std::vector<MessageAddress> others;  // registered before, each recording its own name
};

std::ostream& operator<<(std::ostream& out, const RegistrationCase& c) { return out << c.name; }

class RegistrationDuringDeliveryTest : public ::testing::TestWithParam<RegistrationCase> {
protected:
    MessageCallback recorder(const std::string& name) {
        return [this, name](boost::shared_ptr<LocalMessage>) { calls.push_back(name); };
    }

    ChannelRegistration table;
    std::vector<std::string> calls;
};

TEST_P(RegistrationDuringDeliveryTest, EntryRegisteredUnderAnotherKeyIsNotCalledForTheMessage) {
    const RegistrationCase& c = GetParam();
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
    Cases, RegistrationDuringDeliveryTest,
    ::testing::Values(
        // "" comes after every other key in the order.
        RegistrationCase{"AfterTheLastKey", MessageAddress("", "a"), MessageAddress("", ""), {}},
        // "a" comes between "b" and "".
        RegistrationCase{
            "BeforeTheNextKey", MessageAddress("b", ""), MessageAddress("a", ""), {MessageAddress("", "")}},
        // "aa" extends the next key's text "a": it comes between "ab" and "a".
        RegistrationCase{
            "PrefixExtended", MessageAddress("ab", ""), MessageAddress("a", "a"), {MessageAddress("a", "")}},
        // One byte shorter: the message's text extends it.
        RegistrationCase{"OneByteShorter",
                         MessageAddress("event://Client/Service/Agent", "AgentStarted"),
                         MessageAddress("event://Client/Service/Agent", "AgentStarte"),
                         {}}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.name); });

}  // namespace
