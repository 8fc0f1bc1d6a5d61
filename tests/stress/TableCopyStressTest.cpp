// Copying a callback table while another thread changes it. A copy reads its
// source the way a delivery does, so it may overlap the source's changes:
// one thread registers and removes entries (outgrowing a class's array,
// growing the index past its scanned classes and back), another copies the
// table over and over. Each copy must hold the entries that no change
// touched, whole and in order; under the sanitizer builds, a copy that reads
// an entry, array or table freed by a change shows as a report.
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

const MessageAddress kSteady("event://copy/steady", "Tick");
const MessageAddress kGrowing("event://copy/growing", "Tick");

// Where the callbacks of the delivering thread record which ran.
thread_local std::vector<int>* recorded = nullptr;

MessageCallback recording(int id) {
    return [id](boost::shared_ptr<LocalMessage> /*message*/) {
        if (recorded != nullptr) {
            recorded->push_back(id);
        }
    };
}

TEST(TableCopyStressTest, CopyOverlappingChangesHoldsTheUntouchedEntriesInOrder) {
    ChannelRegistration source;
    for (int id = 0; id < 3; ++id) {
        source.registerCB(kSteady, recording(id));
    }

    const int rounds = scaledIterations(2000);
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (int round = 0; round < rounds; ++round) {
            // Five entries outgrow the class's array three times.
            for (int id = 0; id < 5; ++id) {
                source.registerCB(kGrowing, recording(100 + id));
            }
            // Twelve more classes make the index hash; removing them takes it
            // back to scanning.
            for (int other = 0; other < 12; ++other) {
                source.registerCB(MessageAddress("event://copy/other/" + std::to_string(other), "Tick"),
                                  recording(200 + other));
            }
            for (int other = 0; other < 12; ++other) {
                source.unregisterCBs(MessageAddress("event://copy/other/" + std::to_string(other), "Tick"));
            }
            source.unregisterCBs(kGrowing);
        }
        changing.store(false, std::memory_order_release);
    });

    std::vector<int> calls;
    recorded = &calls;
    int copies = 0;
    int wrong = 0;
    const int maxCopies = scaledIterations(1000000);
    while (copies < maxCopies && (copies == 0 || changing.load(std::memory_order_acquire))) {
        ChannelRegistration copy(source);
        calls.clear();
        copy.executeRegisteredCBs(makeMessage(kSteady.getTopic(), kSteady.getMsgType()));
        if (calls != std::vector<int>{0, 1, 2}) {
            ++wrong;
        }
        ++copies;
    }
    recorded = nullptr;
    changer.join();

    EXPECT_GT(copies, 0);
    EXPECT_EQ(wrong, 0) << "of " << copies << " copies";
}

// Whether `calls` is the first few of `entries`: an assignment removes every
// entry and then registers the copies one by one, so a copy made meanwhile
// may hold any first part of either source's entries.
bool isPrefixOf(const std::vector<int>& calls, const std::vector<int>& entries) {
    return calls.size() <= entries.size() && std::equal(calls.begin(), calls.end(), entries.begin());
}

TEST(TableCopyStressTest, CopyOverlappingAssignmentsHoldsAPartOfOneSource) {
    const std::vector<int> first{0, 1, 2};
    const std::vector<int> second{10, 11, 12, 13, 14};
    ChannelRegistration firstSource;
    ChannelRegistration secondSource;
    for (int id : first) {
        firstSource.registerCB(kSteady, recording(id));
    }
    for (int id : second) {
        secondSource.registerCB(kSteady, recording(id));
    }
    for (int other = 0; other < 12; ++other) {
        secondSource.registerCB(MessageAddress("event://copy/other/" + std::to_string(other), "Tick"),
                                recording(200 + other));
    }
    ChannelRegistration table(firstSource);

    const int rounds = scaledIterations(2000);
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (int round = 0; round < rounds; ++round) {
            table = secondSource;
            table = firstSource;
        }
        changing.store(false, std::memory_order_release);
    });

    std::vector<int> calls;
    recorded = &calls;
    int copies = 0;
    int wrong = 0;
    const int maxCopies = scaledIterations(1000000);
    while (copies < maxCopies && (copies == 0 || changing.load(std::memory_order_acquire))) {
        ChannelRegistration copy(table);
        calls.clear();
        copy.executeRegisteredCBs(makeMessage(kSteady.getTopic(), kSteady.getMsgType()));
        if (!isPrefixOf(calls, first) && !isPrefixOf(calls, second)) {
            ++wrong;
        }
        ++copies;
    }
    recorded = nullptr;
    changer.join();

    EXPECT_GT(copies, 0);
    EXPECT_EQ(wrong, 0) << "of " << copies << " copies";
}

}  // namespace
