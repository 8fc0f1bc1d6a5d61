// The callback table's index of equivalence classes, against a plain map of
// concatenations: classes come and go across the point where the index stops
// scanning and starts hashing and back, its table grows and is rebuilt, and
// removals leave tombstones in runs of slots that wrap round the table's end,
// and every class stays found under every split of its text, and nothing
// else is.
#include "busport/registry/detail/ClassIndex.h"

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using busport::detail::AddressView;
using busport::detail::ClassIndex;
using busport::detail::EquivalenceClass;
using busport::detail::Registration;

std::unique_ptr<Registration> entryFor(const std::string& topic, const std::string& type) {
    return std::make_unique<Registration>(MessageAddress(topic, type), [](boost::shared_ptr<LocalMessage>) {});
}

class ClassIndexTest : public ::testing::Test {
protected:
    // Registers `text` split at `split`, in the index and in the model.
    void add(const std::string& text, std::size_t split) {
        index.add(entryFor(text.substr(0, split), text.substr(split)));
        ++model[text];
    }

    // Every class of the model is found under every split of its text, with
    // as many entries as were added to it, and the index holds nothing else.
    void expectSameAsModel(const std::vector<std::string>& absent) {
        ASSERT_EQ(index.size(), model.size());
        for (const auto& known : model) {
            const std::string& text = known.first;
            for (std::size_t split = 0; split <= text.size(); split += 1 + text.size() / 4) {
                const std::string topic = text.substr(0, split);
                const std::string type = text.substr(split);
                const EquivalenceClass* found = index.find(AddressView{topic, type});
                ASSERT_NE(found, nullptr) << text << " split at " << split;
                EXPECT_EQ(found->entries().size(), known.second) << text;
            }
        }
        for (const std::string& text : absent) {
            if (model.count(text) == 0) {
                EXPECT_EQ(index.find(AddressView{text, ""}), nullptr) << text;
            }
        }
        std::set<const EquivalenceClass*> visited;
        index.forEach([&visited](const EquivalenceClass& c) { EXPECT_TRUE(visited.insert(&c).second); });
        EXPECT_EQ(visited.size(), model.size());
    }

    ClassIndex index;
    std::map<std::string, std::size_t> model;
};

// Texts of one length that differ in one place, at the start, in the
// middle or in the last word, and shorter ones, down to the empty text.
std::vector<std::string> someTexts() {
    std::vector<std::string> texts;
    const std::string base = "event://Client/Service/Unit/Status";
    for (char c = 'a'; c <= 'z'; ++c) {
        std::string start = base;
        start[0] = c;
        std::string middle = base;
        middle[15] = c;
        std::string end = base;
        end[base.size() - 1] = c;
        texts.push_back(start);
        texts.push_back(middle);
        texts.push_back(end);
        texts.push_back(std::string(static_cast<std::size_t>(c - 'a'), c));
    }
    return texts;
}

TEST_F(ClassIndexTest, GrowsFromScanningToHashingAndShrinksBackFindingEveryClass) {
    const std::vector<std::string> texts = someTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        add(texts[i], i % (texts[i].size() + 1));
        if (i < 2 * ClassIndex::kScannedClasses) {
            expectSameAsModel(texts);  // each step across the change
        }
    }
    add(texts[3], 0);  // a second entry under an equivalent address
    expectSameAsModel(texts);
    // Removing one at a time, down through the point where it scans again.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (model.erase(texts[i]) == 1) {
            index.remove(AddressView{texts[i], ""});
            if (model.size() < 2 * ClassIndex::kScannedClasses) {
                expectSameAsModel(texts);
            }
        }
    }
    EXPECT_TRUE(index.empty());
}

// Classes alike in length and in their last eight bytes, which a scan
// tells apart only by their texts, each made under some split of its text
// and found under every other.
TEST_F(ClassIndexTest, ScanTellsApartClassesAlikeInLengthAndEnding) {
    const std::string base =
        "event://Client/ServiceA/Agent"
        "AgentStarted";
    std::vector<std::string> texts;
    const std::size_t positions[] = {0, 3, 9, 14, 21, 22, 28, 31};
    for (const std::size_t position : positions) {
        std::string text = base;
        text[position] = '#';
        texts.push_back(text);
    }
    ASSERT_EQ(texts.size(), ClassIndex::kScannedClasses);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        add(texts[i], (7 * i) % texts[i].size());
    }
    for (const std::string& text : texts) {
        for (std::size_t split = 0; split <= text.size(); ++split) {
            const EquivalenceClass* found = index.find(AddressView{text.substr(0, split), text.substr(split)});
            ASSERT_NE(found, nullptr) << text << " split at " << split;
            EXPECT_EQ(found->key.getTopic() + found->key.getMsgType(), text) << "split at " << split;
        }
    }
    // The one they all differ from, in one place each.
    for (std::size_t split = 0; split <= base.size(); ++split) {
        EXPECT_EQ(index.find(AddressView{base.substr(0, split), base.substr(split)}), nullptr) << split;
    }
}

// Random adds, removals and clearings with a fixed seed, first among a few
// texts, so that the table stays small and its runs of slots often wrap
// round its end and fill up with tombstones, then among many, so that it
// grows.
TEST_F(ClassIndexTest, RandomAddsAndErasesAgreeWithTheModel) {
    std::mt19937 random(20261223);
    for (const std::size_t pool : {std::size_t{20}, std::size_t{300}}) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < pool; ++i) {
            texts.push_back("topic/" + std::to_string(i * 7919 % 1000) + "/type");
        }
        for (int round = 0; round < 20000; ++round) {
            const std::string& text = texts[random() % texts.size()];
            switch (random() % 8) {
                case 0:
                case 1:
                case 2:
                    model.erase(text);
                    index.remove(AddressView{text, ""});
                    break;
                case 3:
                    if (random() % 64 == 0) {
                        index.clear();
                        model.clear();
                    }
                    break;
                default:
                    add(text, random() % (text.size() + 1));
                    break;
            }
            if (round % 10 == 0) {
                expectSameAsModel(texts);
            }
        }
        expectSameAsModel(texts);
    }
    index.clear();
    model.clear();
    expectSameAsModel({});
}

}  // namespace
