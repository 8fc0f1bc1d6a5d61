// The closures handed to the NATS client: freed exactly once, by whichever
// end the lifetime rule names, and never while the client may still call
// with one.
#include <memory>

#include <gtest/gtest.h>

#include "busport/nats/detail/NatsClient.h"

namespace {

using busport::detail::ClientClosure;

// Counts the closures alive.
struct Counted {
    explicit Counted(int& liveCount) : live(liveCount) { ++live; }
    ~Counted() { --live; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    int& live;
};

TEST(NatsClientTest, AClosureTheClientNeverTookGoesWithItsHolder) {
    int live = 0;
    {
        ClientClosure<Counted> closure(std::make_unique<Counted>(live));
        EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);
}

TEST(NatsClientTest, AClosureHandedOverIsFreedByTheConfirmationCallbackOnly) {
    int live = 0;
    void* forClient = nullptr;
    {
        ClientClosure<Counted> closure(std::make_unique<Counted>(live));
        forClient = closure.handOver();
        EXPECT_EQ(closure.get(), nullptr);
    }
    EXPECT_EQ(live, 1);  // the holder has gone, the client's callbacks may still come
    EXPECT_EQ(&ClientClosure<Counted>::of(forClient).live, &live);
    ClientClosure<Counted>::reclaim(forClient);  // the completion callback
    EXPECT_EQ(live, 0);
}

TEST(NatsClientTest, AConfirmedEndFreesTheClosureAndAnUnconfirmedOneLeavesIt) {
    int live = 0;
    ClientClosure<Counted> confirmed(std::make_unique<Counted>(live));
    ClientClosure<Counted> unconfirmed(std::make_unique<Counted>(live));
    Counted* const left = unconfirmed.get();
    EXPECT_EQ(live, 2);
    confirmed.confirmed();
    EXPECT_EQ(live, 1);
    unconfirmed.leaveToClient();
    EXPECT_EQ(unconfirmed.get(), nullptr);
    EXPECT_EQ(live, 1);
    // The test stands for the client that never confirmed: it frees the
    // closure itself, so that the leak checker sees no leak.
    delete left;
    EXPECT_EQ(live, 0);
}

}  // namespace
