// The callback table finds a message's equivalence class through a hash of
// the concatenation topic + type fed piece by piece; these cases split texts
// around the eight-byte words of that hash and change single bytes, so that
// a hash that depended on the split, or a lookup that trusted the hash
// alone, would show.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/registry/ChannelRegistration.h"
#include "busport/registry/MessageAddress.h"
#include "tests/support/MakeMessage.h"

namespace {

class EquivalenceLookupTest : public ::testing::Test {
protected:
    // A callback that records its tag on every call.
    MessageCallback recorder(int tag) {
        return [this, tag](boost::shared_ptr<LocalMessage>) { calls.push_back(tag); };
    }

    ChannelRegistration table;
    std::vector<int> calls;
};

// Long enough for several words, with bytes of 128 and more in it.
const std::string kText =
    "event://Client/Service/Agent\x80\xff"
    "AgentStarted";

TEST_F(EquivalenceLookupTest, EverySplitOfOneTextIsOneClassInRegistrationOrder) {
    std::vector<int> expected;
    for (std::size_t split = 0; split <= kText.size(); ++split) {
        table.registerCB(MessageAddress(kText.substr(0, split), kText.substr(split)), recorder(int(split)));
        expected.push_back(int(split));
    }
    for (std::size_t split = 0; split <= kText.size(); ++split) {
        calls.clear();
        table.executeRegisteredCBs(busport_test::makeMessage(kText.substr(0, split), kText.substr(split)));
        EXPECT_EQ(calls, expected) << "message split at " << split;
    }
    table.unregisterCBs(MessageAddress(kText.substr(0, 5), kText.substr(5)));
    calls.clear();
    table.executeRegisteredCBs(busport_test::makeMessage(kText, ""));
    EXPECT_TRUE(calls.empty());
}

TEST_F(EquivalenceLookupTest, TextsDifferingInOneByteOrInLengthAreOtherClasses) {
    table.registerCB(MessageAddress(kText.substr(0, 28), kText.substr(28)), recorder(0));
    std::vector<std::string> others;
    for (std::size_t position = 0; position < kText.size(); ++position) {
        std::string changed = kText;
        changed[position] = static_cast<char>(changed[position] ^ 1);
        others.push_back(changed);
    }
    others.push_back(kText.substr(0, kText.size() - 1));
    others.push_back(kText + std::string(1, '\0'));
    for (const std::string& other : others) {
        table.executeRegisteredCBs(busport_test::makeMessage(other.substr(0, 11), other.substr(11)));
    }
    EXPECT_TRUE(calls.empty());
    table.executeRegisteredCBs(busport_test::makeMessage(kText.substr(0, 11), kText.substr(11)));
    EXPECT_EQ(calls, std::vector<int>{0});
}

}  // namespace
