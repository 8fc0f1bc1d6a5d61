// Fresh identifiers: canonical version-4 text, and no repeat across the
// batches of random bytes that a thread draws from the operating system;
// identifiers rebuilt from their text.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "busport/interfaces/UUId.h"

namespace {

TEST(UUIdTest, FreshIdentifiersAreDistinctCanonicalVersionFourTexts) {
    const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    // Several batches' worth, so that refills are crossed.
    for (int i = 0; i < 1000; ++i) {
        const UUId identifier;
        ASSERT_TRUE(std::regex_match(identifier.getValue(), canonical)) << identifier.getValue();
        EXPECT_TRUE(seen.insert(identifier.getValue()).second) << "repeated " << identifier.getValue();
    }
}

TEST(UUIdTest, CopiesCarryTheSameText) {
    const UUId original;
    UUId assigned;
    assigned = original;
    EXPECT_EQ(UUId(original).getValue(), original.getValue());
    EXPECT_EQ(assigned.getValue(), original.getValue());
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
