// The record of what each install() replaced: whatever order the installed
// dispatchers go in, the instance left is one that still exists.
#include <gtest/gtest.h>

#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/detail/Installations.h"

namespace {

using busport::detail::Installations;

class InstallationsTest : public ::testing::Test {
protected:
    InstallationsTest() : builtIn(MessageDispatcher::setInstance(nullptr)) {
        // setInstance(nullptr) returned what was installed: the built-in hub
        // itself, as nothing else is installed between the tests.
        EXPECT_EQ(MessageDispatcher::getInstance(), builtIn);
    }
    ~InstallationsTest() override { MessageDispatcher::setInstance(nullptr); }

    MessageDispatcher* const builtIn;
    Installations record;  // a record of its own, not the process's
    MessageDispatcher before, first, second;
};

TEST_F(InstallationsTest, TheLastOneGonePutsBackWhatTheFirstReplaced) {
    MessageDispatcher::setInstance(&before);
    record.install(first);
    record.install(second);
    EXPECT_EQ(MessageDispatcher::getInstance(), &second);
    record.forget(second);
    EXPECT_EQ(MessageDispatcher::getInstance(), &first);
    record.forget(first);
    EXPECT_EQ(MessageDispatcher::getInstance(), &before);
}

TEST_F(InstallationsTest, DestroyedInTheOrderMadeTheLastPutsBackNoDestroyedOne) {
    MessageDispatcher::setInstance(&before);
    record.install(first);
    record.install(second);
    record.forget(first);  // not installed: `second` now remembers `before`
    EXPECT_EQ(MessageDispatcher::getInstance(), &second);
    record.forget(second);
    EXPECT_EQ(MessageDispatcher::getInstance(), &before);
}

TEST_F(InstallationsTest, InstalledAgainAroundAnotherItIsNeverItsOwnReplacement) {
    record.install(first);
    record.install(second);
    record.install(first);  // replaces `second`, which replaced `first`
    record.forget(second);  // `first` now remembers what `second` replaced: itself, so the hub
    EXPECT_EQ(MessageDispatcher::getInstance(), &first);
    record.forget(first);
    EXPECT_EQ(MessageDispatcher::getInstance(), builtIn);
}

TEST_F(InstallationsTest, OneInstalledBySetInstanceLeavesTheBuiltInHub) {
    MessageDispatcher::setInstance(&first);
    record.forget(first);
    EXPECT_EQ(MessageDispatcher::getInstance(), builtIn);
    // Not installed at all: the instance stays as it is.
    MessageDispatcher::setInstance(&before);
    record.forget(second);
    EXPECT_EQ(MessageDispatcher::getInstance(), &before);
}

}  // namespace
