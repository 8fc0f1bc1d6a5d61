/*
 * Checks three small payload value classes: what they hold, that copies share nothing, and that
 * deleting through a base pointer runs the derived destructor. Every test builds its own objects,
 * so the tests need no order; the constant text with zero bytes is what they share, and it exposes
 * code that treats a text as zero-terminated. Independence is tested by changing or destroying one
 * side and reading the other, destruction by a weak pointer that expires once the object's member
 * is gone.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/payload/LUMirror.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/payload/UnencodedString.h"

namespace {

using std::string;

// A text with zero bytes inside and at both ends, and bytes above 0x7f.
const string kWithZeros("\0a\0\xff\0", 5);

// ---------------------------------------------------------------- StatusReportPayload

class StatusReportCodeTest : public ::testing::TestWithParam<std::int32_t> {};

// Checks both ways in, the setter and the constructor, since either could narrow the value by
// itself.
TEST_P(StatusReportCodeTest, KeepsTheWhole32BitCode) {
    StatusReportPayload payload;
    payload.setCode(GetParam());
    EXPECT_EQ(payload.getCode(), GetParam());

    const StatusReportPayload constructed(GetParam(), "text");
    EXPECT_EQ(constructed.getCode(), GetParam());
}

// The extremes reveal a narrower field: cut to 16 bits, the minimum would come back as 0 and the
// maximum as -1. The value -1 catches a lost sign.
INSTANTIATE_TEST_SUITE_P(Range, StatusReportCodeTest,
                         ::testing::Values(0, -1, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));

// Reading the code before any setter ran requires the default constructor to initialise it; a
// plain integer member left alone would hold an indeterminate value.
TEST(StatusReportPayloadTest, NewPayloadHasCodeZeroAndAnEmptyMessage) {
    const StatusReportPayload payload;
    EXPECT_EQ(payload.getCode(), 0);
    EXPECT_EQ(payload.getMessage(), "");
}

TEST(StatusReportPayloadTest, TypeIsExactlyStatusReportWhateverTheContent) {
    StatusReportPayload payload;
    const ISerializable& asPayload = payload;
    EXPECT_EQ(asPayload.getSerializableType(), string("StatusReport"));
    EXPECT_EQ(asPayload.getSerializableType().size(), 12u);

    payload.setCode(std::numeric_limits<std::int32_t>::min());
    payload.setMessage(kWithZeros);
    EXPECT_EQ(asPayload.getSerializableType(), string("StatusReport"));
    EXPECT_EQ(StatusReportPayload(-1, "x").getSerializableType(), string("StatusReport"));

    // A new string on every call: changing one leaves the next as it was.
    string type = payload.getSerializableType();
    type += "Changed";
    EXPECT_EQ(payload.getSerializableType(), string("StatusReport"));
}

// The test text begins with a zero byte, so a copy made through a C string would come back empty.
// The message starts as "something" so that setting "" has to clear it.
TEST(StatusReportPayloadTest, MessageComesBackWholeEmptyOrWithZeroBytes) {
    StatusReportPayload payload(1, "something");
    payload.setMessage("");
    EXPECT_EQ(payload.getMessage(), "");
    payload.setMessage(kWithZeros);
    EXPECT_EQ(payload.getMessage(), kWithZeros);
    EXPECT_EQ(payload.getMessage().size(), 5u);
    EXPECT_EQ(StatusReportPayload(2, kWithZeros).getMessage(), kWithZeros);
}

TEST(StatusReportPayloadTest, MessageIsIndependentOfWhatWentInAndCameOut) {
    StatusReportPayload payload;
    string argument = "original";
    payload.setMessage(argument);
    argument.replace(0, 3, "XYZ");
    EXPECT_EQ(payload.getMessage(), "original");

    string returned = payload.getMessage();
    returned[0] = 'O';
    returned += " changed";
    EXPECT_EQ(payload.getMessage(), "original");

    // The copy gets a new message and a new code; the source must keep "original" and the code 0,
    // which no call here has changed.
    StatusReportPayload copy(payload);
    copy.setMessage("copy's own");
    copy.setCode(9);
    EXPECT_EQ(payload.getMessage(), "original");
    EXPECT_EQ(payload.getCode(), 0);
}

// Notes its own destruction, so a test can see that deleting through the
// interface runs the whole chain of destructors.
class ObservedReport : public StatusReportPayload {
public:
    // Takes over the token, so the object becomes its owner, but only borrows the flag, which must
    // outlive the object because the destructor writes to it.
    ObservedReport(std::shared_ptr<int> token, bool* destroyed)
        : StatusReportPayload(7, "released with me"), token_(std::move(token)), destroyed_(destroyed) {}
    // Runs before the members and the base part are destroyed, so the flag shows only that this
    // destructor was entered; the token's release shows that the members went too.
    ~ObservedReport() override { *destroyed_ = true; }

private:
    std::shared_ptr<int> token_;
    bool* destroyed_;
};

TEST(StatusReportPayloadTest, LastSharedPointerToTheInterfaceDestroysThePayload) {
    bool destroyed = false;
    auto token = std::make_shared<int>(0);
    // A weak pointer does not keep the token alive. Once the token is moved into the payload, the
    // watch expires exactly when the payload's member is destroyed.
    const std::weak_ptr<int> watch = token;
    {
        // Built from a pointer to the interface, so that the shared pointer
        // deletes through ISerializable, as a message's payload pointer does.
        ISerializable* raw = new ObservedReport(std::move(token), &destroyed);
        boost::shared_ptr<ISerializable> payload(raw);
        boost::shared_ptr<ISerializable> second = payload;
        // Two owners become one, so the payload must still be alive and usable through the second
        // pointer until the block ends.
        payload.reset();
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(second->getSerializableType(), "StatusReport");
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(watch.expired());

    // A plain payload deleted through the interface: the sanitizer build
    // reports a leak of its message text or a mismatched delete if the
    // payload's own destructor did not run.
    ISerializable* plainRaw = new StatusReportPayload(1, string(1000, 'm'));
    // A text of 1000 characters is too long for the string object's internal buffer, so it
    // occupies heap memory that a skipped destructor would leak.
    boost::shared_ptr<ISerializable> plain(plainRaw);
    plain.reset();
}

// ---------------------------------------------------------------- LUMirror

TEST(LUMirrorTest, HoldsTwoIndependentTexts) {
    const LUMirror empty;
    EXPECT_EQ(empty.getFirst(), "");
    EXPECT_EQ(empty.getSecond(), "");

    LUMirror mirror("left", kWithZeros);
    EXPECT_EQ(mirror.getFirst(), "left");
    EXPECT_EQ(mirror.getSecond(), kWithZeros);

    string text = "set";
    mirror.setFirst(text);
    text += " later";
    mirror.setSecond("");
    EXPECT_EQ(mirror.getFirst(), "set");
    EXPECT_EQ(mirror.getSecond(), "");
}

TEST(LUMirrorTest, CopiesAndAssignmentsAreIndependentAndCompareByBothTexts) {
    LUMirror original("a", "b");
    LUMirror copy(original);
    LUMirror assigned;
    assigned = original;
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(assigned == original);
    EXPECT_FALSE(assigned != original);

    original.setFirst("changed");
    EXPECT_EQ(copy.getFirst(), "a");
    EXPECT_EQ(assigned.getFirst(), "a");
    EXPECT_TRUE(copy != original);
    // Each text counts on its own: swapped texts are not equal.
    EXPECT_TRUE(LUMirror("a", "b") != LUMirror("b", "a"));
    // Both pairs join to "ab", so a comparison of the concatenated texts would wrongly call them
    // equal.
    EXPECT_TRUE(LUMirror("ab", "") != LUMirror("a", "b"));

    LUMirror& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.getFirst(), "a");
    EXPECT_EQ(assigned.getSecond(), "b");
}

TEST(LUMirrorTest, DerivedClassIsDestroyedCompletelyThroughTheBase) {
    struct Derived : LUMirror {
        explicit Derived(std::shared_ptr<int> held) : LUMirror("x", "y"), token(std::move(held)) {}
        std::shared_ptr<int> token;
    };
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    LUMirror* mirror = new Derived(std::move(token));
    // The pointer's static type is the base, so this delete is defined only with a virtual
    // destructor there; the expired watch then proves that the derived member was released.
    delete mirror;
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- UnencodedString

TEST(UnencodedStringTest, HoldsItsTextAsRawBytes) {
    EXPECT_EQ(UnencodedString().getText(), "");
    EXPECT_EQ(UnencodedString(kWithZeros).getText(), kWithZeros);
    EXPECT_EQ(UnencodedString(kWithZeros).getText().size(), 5u);

    string source = "source";
    const UnencodedString text(source);
    source[0] = 'S';
    EXPECT_EQ(text.getText(), "source");
}

TEST(UnencodedStringTest, CopyAndAssignmentGiveEachObjectItsOwnText) {
    // Held by pointer so that the source can be destroyed in the middle of the test while its
    // copies live on.
    auto original = std::make_unique<UnencodedString>(kWithZeros);
    const UnencodedString copy(*original);
    UnencodedString assigned("before");
    UnencodedString& result = (assigned = *original);
    EXPECT_EQ(&result, &assigned);
    EXPECT_EQ(copy.getText(), kWithZeros);
    EXPECT_EQ(assigned.getText(), kWithZeros);

    // If the copies shared the source's storage, the reads below would touch freed memory.
    original.reset();
    EXPECT_EQ(copy.getText(), kWithZeros);
    EXPECT_EQ(assigned.getText(), kWithZeros);

    // And the other way round: destroying the copy leaves the source whole.
    UnencodedString source("long enough to live on the heap, not in the string object");
    { const UnencodedString temporary(source); }
    EXPECT_EQ(source.getText(), "long enough to live on the heap, not in the string object");
}

// An assignment that cleared its own text before copying from the source would lose it here, as
// both are the same object.
TEST(UnencodedStringTest, SelfAssignmentKeepsTheTextAndReturnsItself) {
    UnencodedString text(kWithZeros);
    UnencodedString& self = text;
    UnencodedString& result = (text = self);
    EXPECT_EQ(&result, &text);
    EXPECT_EQ(text.getText(), kWithZeros);
}

}  // namespace
