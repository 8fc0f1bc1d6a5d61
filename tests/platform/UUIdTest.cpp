// Fresh identifiers: canonical version-4 text, and no repeat across the
// batches of random bytes that a thread draws from the operating system, nor
// between a forked child and its parent; identifiers rebuilt from their text.
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "busport/interfaces/UUId.h"
#include "tests/support/Gate.h"
#include "tests/support/UUIdText.h"

namespace {

TEST(UUIdTest, FreshIdentifiersAreDistinctCanonicalVersionFourTexts) {
    std::set<std::string> seen;
    // Several batches' worth, so that refills are crossed.
    for (int i = 0; i < 1000; ++i) {
        const UUId identifier;
        ASSERT_TRUE(busport_test::isRandomUUIdText(identifier.getValue())) << identifier.getValue();
        EXPECT_TRUE(seen.insert(identifier.getValue()).second) << "repeated " << identifier.getValue();
    }
}

// Identifiers made on many threads that each end afterwards: none repeats
// across threads, and ending a thread that made some is uneventful (nothing
// per thread is left to tear down at its exit).
TEST(UUIdTest, ThreadsThatMadeIdentifiersEndCleanlyAndNoneRepeats) {
    constexpr int kRounds = 16;
    constexpr std::size_t kThreads = 8;
    constexpr int kPerThread = 100;  // more than one batch of random bytes
    std::set<std::string> seen;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<std::string>> made(kThreads);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&texts = made[t]] {
                for (int i = 0; i < kPerThread; ++i) {
                    texts.push_back(UUId().getValue());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::vector<std::string>& texts : made) {
            for (const std::string& text : texts) {
                EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
            }
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRounds) * kThreads * kPerThread);
}

TEST(UUIdTest, IdentifiersAreDistinctAcrossManyAndAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string>& mine = made[static_cast<std::size_t>(t)];
        threads.emplace_back([&mine] {
            for (int i = 0; i < kPerThread; ++i) {
                mine.push_back(UUId().getValue());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (int i = 0; i < kPerThread; ++i) {
        distinct.insert(UUId().getValue());
    }
    for (const auto& texts : made) {
        for (const auto& text : texts) {
            EXPECT_TRUE(busport_test::isRandomUUIdText(text)) << text;
            distinct.insert(text);
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>((kThreads + 1) * kPerThread));
}

#if !defined(_WIN32)
// A forked child starts with a copy of its parent's memory, the forking
// thread's unused random bytes included: it must not make the identifiers
// that the parent makes next (they become reply topics).
TEST(UUIdTest, ForkedChildAndParentMakeNoIdentifierInCommon) {
    constexpr int kEach = 200;  // several batches' worth
    // The parent has drawn a batch and used only part of it.
    const UUId before;
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        std::string texts;
        for (int i = 0; i < kEach; ++i) {
            texts += UUId().getValue();
        }
        const bool written = write(pipeEnds[1], texts.data(), texts.size()) == static_cast<ssize_t>(texts.size());
        _exit(written ? 0 : 1);
    }
    close(pipeEnds[1]);
    std::set<std::string> parents;
    for (int i = 0; i < kEach; ++i) {
        parents.insert(UUId().getValue());
    }
    std::string fromChild;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        fromChild.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(fromChild.size(), static_cast<std::size_t>(kEach) * before.getValue().size());
    int shared = 0;
    for (std::size_t offset = 0; offset < fromChild.size(); offset += before.getValue().size()) {
        shared += parents.count(fromChild.substr(offset, before.getValue().size())) != 0 ? 1 : 0;
    }
    EXPECT_EQ(shared, 0) << "of " << kEach << " identifiers made after the fork on each side";
}
#endif

// The identifier is drawn at the first read or copy: threads that read one
// identifier, or read copies of it, for the first time at once all see one
// text, the one every later read sees.
TEST(UUIdTest, FirstReadsOnSeveralThreadsSeeOneText) {
    constexpr std::size_t kThreads = 6;
    for (int round = 0; round < 50; ++round) {
        const UUId shared;
        busport_test::Gate start;
        std::vector<std::string> seen(kThreads);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.wait();
                seen[t] = t % 2 == 0 ? shared.getValue() : UUId(shared).getValue();
            });
        }
        start.open();
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::string& text : seen) {
            ASSERT_EQ(text, shared.getValue());
        }
    }
}

// Moving hands over what there is: an identifier not read yet is still a
// fresh one where it lands, and the source is left empty either way.
TEST(UUIdTest, MovingHandsTheIdentifierOverAndLeavesTheSourceEmpty) {
    UUId unread;
    UUId read;
    const std::string readText = read.getValue();
    const UUId fromUnread(std::move(unread));
    UUId fromRead;
    fromRead = std::move(read);
    EXPECT_EQ(fromRead.getValue(), readText);
    EXPECT_EQ(fromUnread.getValue().size(), readText.size());
    EXPECT_NE(fromUnread.getValue(), readText);
    EXPECT_TRUE(unread.getValue().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(read.getValue().empty());    // NOLINT(bugprone-use-after-move)
}

// A move onto an identifier that has a text leaves none of that text behind,
// whatever the source holds: a text, bytes not yet written out, nothing drawn
// yet, or the empty text of an earlier move.
TEST(UUIdTest, MovingOntoAnIdentifierWithATextReplacesThatText) {
    UUId read;
    const std::string readText = read.getValue();
    const UUId original;
    UUId bytesOnly(original);  // a copy writes its text only when read
    const std::string bytesText = original.getValue();
    UUId undrawn;
    UUId emptied;
    const UUId taken(std::move(emptied));
    struct Case {
        const char* name;
        UUId* source;
        std::string expected;
        bool fresh;  // then a new identifier instead of `expected`
    };
    const Case cases[] = {
        {"a text", &read, readText, false},
        {"bytes only", &bytesOnly, bytesText, false},
        {"nothing drawn", &undrawn, "", true},
        {"emptied by a move", &emptied, "", false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        UUId target;
        const std::string before = target.getValue();
        target = std::move(*each.source);
        if (each.fresh) {
            EXPECT_TRUE(busport_test::isRandomUUIdText(target.getValue()));
            EXPECT_NE(target.getValue(), before);
        } else {
            EXPECT_EQ(target.getValue(), each.expected);
        }
        EXPECT_EQ(each.source->getValue(), "");  // NOLINT(bugprone-use-after-move)
    }
}

TEST(UUIdTest, CopiesCarryTheSameText) {
    const UUId original;
    const UUId copy(original);
    UUId assigned;
    const std::string before = assigned.getValue();
    assigned = original;
    EXPECT_EQ(copy.getValue(), original.getValue());
    EXPECT_EQ(assigned.getValue(), original.getValue());
    EXPECT_NE(before, original.getValue());

    assigned = UUId();
    EXPECT_NE(assigned.getValue(), original.getValue());
    EXPECT_EQ(copy.getValue(), original.getValue());
}

// A copy of an identifier nobody has read yet is the same identifier, however
// far it is passed on and whichever of them is read first; so is the copy of
// one rebuilt from a text, and of one emptied by a move.
TEST(UUIdTest, CopiesMadeBeforeAnyReadAreTheSameIdentifier) {
    struct Source {
        const char* name;
        UUId (*make)();
    };
    const Source sources[] = {
        {"fresh", [] { return UUId(); }},
        {"rebuilt", [] { return UUId(UUId().getValue()); }},
        {"foreign text", [] { return UUId(std::string("not-canonical")); }},
        {"moved from",
         [] {
             UUId source;
             const UUId taken(std::move(source));
             static_cast<void>(taken);
             return source;  // NOLINT(bugprone-use-after-move)
         }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const UUId original = source.make();
        const UUId copy(original);
        const UUId copyOfCopy(copy);
        UUId assigned;
        assigned = copyOfCopy;
        UUId assignedOverRead;
        static_cast<void>(assignedOverRead.getValue());
        assignedOverRead = copy;
        // The copies are read before the original.
        const std::string text = assigned.getValue();
        EXPECT_EQ(copyOfCopy.getValue(), text);
        EXPECT_EQ(assignedOverRead.getValue(), text);
        EXPECT_EQ(copy.getValue(), text);
        EXPECT_EQ(original.getValue(), text);
    }
    const UUId first;
    const UUId second(first);
    EXPECT_NE(UUId(UUId()).getValue(), UUId(second).getValue());
    EXPECT_TRUE(busport_test::isRandomUUIdText(UUId(second).getValue()));
}

TEST(UUIdTest, RebuildsAnIdentifierFromItsTextAsItIs) {
    const UUId original;
    EXPECT_EQ(UUId(original.getValue()).getValue(), original.getValue());
    // Texts of other forms, including the empty one, are kept unchanged.
    for (const std::string& text : {std::string(), std::string("not-canonical"), std::string("a\0b", 3)}) {
        EXPECT_EQ(UUId(text).getValue(), text);
    }
}

}  // namespace
