// Allocation failures inside the adapter and its callback table.
//
// Each row is an operation that allocates at many places: registering, a
// delivery from the hub, and deliveries whose callbacks replace or reassign
// the table that runs them. The row runs once per allocation it makes, with
// that allocation failing (and, in the second mode, every one after it)
// through FailingAllocations. Whatever fails, the failure
// must reach the caller as std::bad_alloc (never end the process), and the
// table must afterwards hold exactly what the steps that returned put there,
// and go on working.
//
// The callbacks that the rows store are kept by boost::function in its own
// small buffer and allocate when copied (their one member is a std::vector):
// boost::function moves such a callable by copying it, so any step that moves
// stored callables can fail.
#include <cstddef>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::FailingAllocations;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::ScopedDispatcher;
using Calls = std::vector<int>;
using Message = boost::shared_ptr<LocalMessage>;

using Failing = FailingAllocations::Mode;

const MessageAddress kX("event://x", "Tick");

// Tags of the callbacks, as recorded in Calls.
enum Tag { kR = 1, kR2, kA, kB, kE1, kE2, kF, kG, kProbe };

// A callback that records its tag, held in boost::function's small buffer
// and allocating on every copy.
class VectorCallback {
public:
    VectorCallback(Calls& calls, int tag) : target_{{&calls, tag}} {}
    void operator()(const Message& /*message*/) const { target_[0].first->push_back(target_[0].second); }

private:
    std::vector<std::pair<Calls*, int>> target_;
};
static_assert(boost::detail::function::function_allows_small_object_optimization<VectorCallback>::value,
              "the callback must sit in boost::function's own buffer");

// What a row works on. The callbacks record into `calls`, whose room is
// reserved so that recording allocates nothing; `progress` counts the steps
// of the row's own code that returned.
struct World {
    RecordingDispatcher hub;
    ScopedDispatcher installed{&hub};
    DispatcherBusport adapter;
    DispatcherBusport source;
    const Message message = makeMessage(kX.getTopic(), kX.getMsgType());
    Calls calls;
    bool acting = true;  // off while the table is probed
    int progress = 0;

    World() { calls.reserve(64); }
};

struct Row {
    const char* name;
    std::function<void(World&)> setUp;  // runs with allocations working
    std::function<void(World&)> act;    // runs with one failing
    // What one delivery of kX may run afterwards, by the steps that returned
    // (World::progress); the last entry is the outcome when nothing failed.
    std::vector<std::vector<Calls>> allowedByProgress;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

const Row kRows[] = {
    // Registering, then a delivery through the hub: the table as it was, or
    // with the new entry.
    {"RegisterThenSend",
     [](World& w) { w.adapter.registerCallback(VectorCallback(w.calls, kF), kX); },
     [](World& w) {
         w.adapter.registerCallback(VectorCallback(w.calls, kG), kX);
         w.progress = 1;
         w.adapter.send(w.message);
     },
     {{{kF}}, {{kF, kG}}}},
    // A callback that replaces itself while it runs: its class goes at once,
    // and the entry registered meanwhile makes a new class, which the
    // delivery goes on to.
    {"CallbackReplacesItself",
     [](World& w) {
         w.adapter.registerCallback(
             [&w](const Message&) {
                 w.calls.push_back(kR);
                 if (!w.acting) {
                     return;
                 }
                 w.adapter.unregisterCallbacks(kX);
                 w.progress = 1;
                 w.adapter.registerCallback(VectorCallback(w.calls, kR2), kX);
                 w.progress = 2;
             },
             kX);
     },
     [](World& w) { w.adapter.send(w.message); },
     {{{kR}}, {{}}, {{kR2}}}},
    // A callback that assigns another adapter to the one running it: the old
    // entries are removed at once, then the source's are copied one by one.
    {"CallbackAssignsTheAdapter",
     [](World& w) {
         w.source.registerCallback(VectorCallback(w.calls, kE1), kX);
         w.source.registerCallback(VectorCallback(w.calls, kE2), kX);
         w.adapter.registerCallback(
             [&w](const Message&) {
                 w.calls.push_back(kA);
                 if (!w.acting) {
                     return;
                 }
                 w.progress = 1;
                 w.adapter = w.source;
                 w.progress = 2;
             },
             kX);
         w.adapter.registerCallback(VectorCallback(w.calls, kB), kX);
     },
     [](World& w) { w.adapter.send(w.message); },
     // A failed assignment has removed the old entries and copied some of
     // the new ones, in order.
     {{{kA, kB}}, {{}, {kE1}, {kE1, kE2}}, {{kE1, kE2}}}},
};

class AllocationFailureTest : public ::testing::TestWithParam<std::tuple<Row, Failing>> {};

TEST_P(AllocationFailureTest, FailureReachesTheCallerAndTheTableHoldsWhatReturned) {
    const Row& row = std::get<0>(GetParam());
    const Failing mode = std::get<1>(GetParam());
    // Bounded: every row makes far fewer allocations than this.
    constexpr long kMostAllocations = 2000;
    long index = 0;
    for (; index < kMostAllocations; ++index) {
        SCOPED_TRACE("allocation " + std::to_string(index) + " fails");
        World w;
        row.setUp(w);
        bool threwBadAlloc = false;
        bool threwOther = false;
        bool injected = false;
        {
            const FailingAllocations failing(index, mode);
            try {
                row.act(w);
            } catch (const std::bad_alloc&) {
                threwBadAlloc = true;
            } catch (...) {
                threwOther = true;
            }
            injected = failing.injected();
        }
        EXPECT_FALSE(threwOther);
        ASSERT_LT(static_cast<std::size_t>(w.progress), row.allowedByProgress.size());
        if (!injected) {
            EXPECT_FALSE(threwBadAlloc);
        }
        if (!threwBadAlloc) {
            // Nothing reached the caller, so every step must have been done.
            EXPECT_EQ(static_cast<std::size_t>(w.progress) + 1, row.allowedByProgress.size());
        }

        // Probe the table with the callbacks' actions off.
        w.acting = false;
        w.calls.clear();
        w.adapter.receiveMessage(w.message);
        const std::vector<Calls>& allowed = row.allowedByProgress[static_cast<std::size_t>(w.progress)];
        bool isAllowed = false;
        for (const Calls& each : allowed) {
            isAllowed = isAllowed || w.calls == each;
        }
        EXPECT_TRUE(isAllowed) << "unexpected table contents after step " << w.progress;

        // Still usable: a new entry is called after the others.
        w.adapter.registerCallback(VectorCallback(w.calls, kProbe), kX);
        w.calls.clear();
        w.adapter.send(w.message);
        ASSERT_FALSE(w.calls.empty());
        EXPECT_EQ(w.calls.back(), kProbe);

        if (!injected || ::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_LT(index, kMostAllocations) << "the row never ran without a failure";
    EXPECT_GT(index, 0) << "the row allocates nothing, so it tests nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AllocationFailureTest,
    ::testing::Combine(::testing::ValuesIn(kRows),
                       ::testing::Values(FailingAllocations::OnlyThatOne, FailingAllocations::ThatOneAndEveryLater)),
    [](const ::testing::TestParamInfo<std::tuple<Row, Failing>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == FailingAllocations::OnlyThatOne ? "_OnlyThatOne" : "_ThatOneAndEveryLater");
    });

}  // namespace
