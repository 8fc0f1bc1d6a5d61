// Copying a callback table while another thread changes it. A copy reads its
// source the way a delivery does, so it may overlap the source's changes:
// one thread changes the table over and over, another copies it over and
// over and checks what each copy delivers. Under the sanitizer builds, a
// copy that reads an entry, array or table freed by a change, or a field
// that a change writes, shows as a report.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/registry/ChannelRegistration.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"

namespace {

using busport_test::makeMessage;
using busport_test::scaledIterations;
using Calls = std::vector<int>;

const MessageAddress kSteady("event://copy/steady", "Tick");
const MessageAddress kGrowing("event://copy/growing", "Tick");

MessageAddress other(int number) { return MessageAddress("event://copy/other/" + std::to_string(number), "Tick"); }

// Where the callbacks of the copying thread record which ran.
thread_local Calls* recorded = nullptr;

MessageCallback recording(int id) {
    return [id](boost::shared_ptr<LocalMessage> /*message*/) {
        if (recorded != nullptr) {
            recorded->push_back(id);
        }
    };
}

void registerAll(ChannelRegistration& table, const MessageAddress& address, const Calls& ids) {
    for (int id : ids) {
        table.registerCB(address, recording(id));
    }
}

// Whether `calls` is the first few of `entries`.
bool isPrefixOf(const Calls& calls, const Calls& entries) {
    return calls.size() <= entries.size() && std::equal(calls.begin(), calls.end(), entries.begin());
}

struct CopyCounts {
    int copies = 0;
    int wrong = 0;
};

// Runs `change` on another thread a bounded number of times while this
// thread copies `table`; counts the copies whose delivery of kSteady
// `accepted` refuses.
template <typename Change, typename Accepted>
CopyCounts copyWhileChanging(ChannelRegistration& table, Change change, Accepted accepted) {
    const int rounds = scaledIterations(2000);
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (int round = 0; round < rounds; ++round) {
            change();
        }
        changing.store(false, std::memory_order_release);
    });

    Calls calls;
    recorded = &calls;
    CopyCounts counts;
    const int maxCopies = scaledIterations(1000000);
    while (counts.copies < maxCopies && (counts.copies == 0 || changing.load(std::memory_order_acquire))) {
        ChannelRegistration copy(table);
        calls.clear();
        copy.executeRegisteredCBs(makeMessage(kSteady.getTopic(), kSteady.getMsgType()));
        counts.wrong += accepted(calls) ? 0 : 1;
        ++counts.copies;
    }
    recorded = nullptr;
    changer.join();
    return counts;
}

// Changes under other keys (a class outgrowing its array, the index growing
// past its scanned classes and back) leave the untouched class whole.
TEST(TableCopyStressTest, CopyOverlappingChangesHoldsTheUntouchedEntriesInOrder) {
    const Calls steady{0, 1, 2};
    ChannelRegistration table;
    registerAll(table, kSteady, steady);

    const CopyCounts counts = copyWhileChanging(
        table,
        [&table] {
            registerAll(table, kGrowing, Calls{100, 101, 102, 103, 104});
            for (int number = 0; number < 12; ++number) {
                table.registerCB(other(number), recording(200 + number));
            }
            for (int number = 0; number < 12; ++number) {
                table.unregisterCBs(other(number));
            }
            table.unregisterCBs(kGrowing);
        },
        [&steady](const Calls& calls) { return calls == steady; });

    EXPECT_GT(counts.copies, 0);
    EXPECT_EQ(counts.wrong, 0) << "of " << counts.copies << " copies";
}

// An assignment removes every entry and then registers the copies one by
// one, so a copy made meanwhile holds a first part of either source's
// entries.
TEST(TableCopyStressTest, CopyOverlappingAssignmentsHoldsAPartOfOneSource) {
    const Calls first{0, 1, 2};
    const Calls second{10, 11, 12, 13, 14};
    ChannelRegistration firstSource;
    ChannelRegistration secondSource;
    registerAll(firstSource, kSteady, first);
    registerAll(secondSource, kSteady, second);
    for (int number = 0; number < 12; ++number) {
        secondSource.registerCB(other(number), recording(200 + number));
    }
    ChannelRegistration table(firstSource);

    const CopyCounts counts = copyWhileChanging(
        table,
        [&] {
            table = secondSource;
            table = firstSource;
        },
        [&](const Calls& calls) { return isPrefixOf(calls, first) || isPrefixOf(calls, second); });

    EXPECT_GT(counts.copies, 0);
    EXPECT_EQ(counts.wrong, 0) << "of " << counts.copies << " copies";
}

// The copied key's entries are removed and registered again, the class made
// again each time at another place in the index: a copy holds the class as it
// was before a removal or a first part of it as registered since, never both.
TEST(TableCopyStressTest, CopyOverlappingRemovalAndRegistrationHoldsTheKeyOnce) {
    const Calls steady{0, 1, 2};
    ChannelRegistration table;
    registerAll(table, kSteady, steady);
    // Enough classes for the index to hash them; a class made again goes to
    // a free slot, which a copy may still have ahead of it.
    for (int number = 0; number < 12; ++number) {
        for (int entry = 0; entry < 4; ++entry) {
            table.registerCB(other(number), recording(200 + number));
        }
    }

    const CopyCounts counts = copyWhileChanging(
        table,
        [&] {
            table.unregisterCBs(kSteady);
            registerAll(table, kSteady, steady);
        },
        [&steady](const Calls& calls) { return isPrefixOf(calls, steady); });

    EXPECT_GT(counts.copies, 0);
    EXPECT_EQ(counts.wrong, 0) << "of " << counts.copies << " copies";
}

}  // namespace
