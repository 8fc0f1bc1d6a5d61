/*
 * Checks plain value types with no threads or dispatcher involved: the properties of a message,
 * the message that carries them together with a payload, and the replaceable default logger. The
 * message tests start from one helper that fills the properties with non-default values, so a
 * field lost on the way shows up as a mismatch. Ownership is observed through weak pointers. The
 * logger tests act on process-wide state, so the one that installs its own loggers puts the
 * built-in one back before they are destroyed.
 */
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/interfaces/UUId.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/UUIdText.h"

namespace {

using busport_test::isRandomUUIdText;
using std::string;

// The object is declared without an initializer, so nothing zeroes it beforehand: an integer the
// constructor skipped would hold an indeterminate value.
TEST(CommonMessagePropertiesTest, ConstructorDefinesEveryField) {
    const CommonMessageProperties properties;
    EXPECT_TRUE(isRandomUUIdText(properties.messageId.getValue()));
    EXPECT_TRUE(isRandomUUIdText(properties.suppliedId.getValue()));
    EXPECT_NE(properties.messageId.getValue(), properties.suppliedId.getValue());
    EXPECT_EQ(properties.messageType, "");
    EXPECT_EQ(properties.intProperty, 0);
    EXPECT_EQ(properties.replyTopic, "");
    EXPECT_EQ(properties.targetTopic, "");
    EXPECT_FALSE(properties.attachment);
    EXPECT_EQ(properties.senderName, "");
    EXPECT_EQ(properties.priority, 0);

    // A second object shows that ids are made per object, not once for the process.
    const CommonMessageProperties other;
    EXPECT_NE(other.messageId.getValue(), properties.messageId.getValue());
}

class NamedPayload : public ISerializable {
public:
    string getSerializableType() const override { return "Named"; }
};

// Both ids stay as the constructor made them and so differ from call to call; tests must compare
// ids with the very object they used, not with a second call's result.
CommonMessageProperties filledProperties() {
    CommonMessageProperties properties;
    properties.messageType = "Type";
    properties.intProperty = -17;
    properties.replyTopic = std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply";
    properties.targetTopic = "event://target";
    // The pointer remembers that it was given an int, so the int is deleted correctly although it
    // is held as void.
    properties.attachment = boost::shared_ptr<void>(new int(3));
    properties.senderName = "sender";
    properties.priority = 9;
    return properties;
}

// The move constructor lists the fields one by one: each is handed over, a
// text left empty stays empty, and the source keeps no text.
TEST(CommonMessagePropertiesTest, MoveConstructionHandsOverEveryFieldAndEmptiesTheSource) {
    struct Case {
        const char* name;
        CommonMessageProperties (*make)();
    };
    const Case cases[] = {
        {"every field set", filledProperties},
        {"only the target topic set",
         [] {
             CommonMessageProperties properties;
             properties.targetTopic = "event://target";
             return properties;
         }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        CommonMessageProperties source = each.make();
        // Everything to compare with is taken before the move, which empties the source. The id
        // texts are read directly from the source, so their checks do not rest on the copy below.
        const std::string messageId = source.messageId.getValue();
        const std::string suppliedId = source.suppliedId.getValue();
        const CommonMessageProperties expected = source;

        const CommonMessageProperties moved(std::move(source));

        EXPECT_EQ(moved.messageId.getValue(), messageId);
        EXPECT_EQ(moved.suppliedId.getValue(), suppliedId);
        EXPECT_EQ(moved.messageType, expected.messageType);
        EXPECT_EQ(moved.intProperty, expected.intProperty);
        EXPECT_EQ(moved.replyTopic, expected.replyTopic);
        EXPECT_EQ(moved.targetTopic, expected.targetTopic);
        // Compares addresses: the very same object must arrive, or null in the case that sets
        // none.
        EXPECT_EQ(moved.attachment, expected.attachment);
        EXPECT_EQ(moved.senderName, expected.senderName);
        EXPECT_EQ(moved.priority, expected.priority);
        // NOLINTBEGIN(bugprone-use-after-move)
        EXPECT_EQ(source.messageType, "");
        // The standard leaves a moved-from string valid but unspecified, so emptiness is a
        // stricter promise that this type has to keep.
        EXPECT_EQ(source.replyTopic, "");
        EXPECT_EQ(source.targetTopic, "");
        EXPECT_EQ(source.senderName, "");
        EXPECT_FALSE(source.attachment);
        EXPECT_EQ(source.messageId.getValue(), "");
        // NOLINTEND(bugprone-use-after-move)
    }
}

TEST(LocalMessageTest, CarriesThePropertiesItWasBuiltWith) {
    const CommonMessageProperties properties = filledProperties();
    const LocalMessage message(properties);

    EXPECT_EQ(message.getMessageType(), "Type");
    EXPECT_EQ(message.getReplyTopic(), std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply");
    EXPECT_EQ(message.getTargetTopic(), "event://target");
    const CommonMessageProperties& carried = message.getProperties();
    EXPECT_EQ(carried.messageId.getValue(), properties.messageId.getValue());
    EXPECT_EQ(carried.suppliedId.getValue(), properties.suppliedId.getValue());
    EXPECT_EQ(carried.intProperty, -17);
    // The message shares the attachment with the properties it was built from; the object itself
    // is not duplicated.
    EXPECT_EQ(carried.attachment, properties.attachment);
    EXPECT_EQ(carried.senderName, "sender");
    EXPECT_EQ(carried.priority, 9);
    EXPECT_FALSE(message.getPayload());
}

TEST(LocalMessageTest, HoldsThePayloadItIsGivenAndReleasesIt) {
    boost::shared_ptr<LocalMessage> message(new LocalMessage(filledProperties()));
    boost::shared_ptr<ISerializable> first(new NamedPayload);
    const boost::weak_ptr<ISerializable> watchFirst = first;
    message->setPayload(first);
    // From here the message is the only owner, so the weak pointer expires exactly when the
    // message lets go.
    first.reset();
    ASSERT_TRUE(message->getPayload());
    EXPECT_EQ(message->getPayload()->getSerializableType(), "Named");

    boost::shared_ptr<ISerializable> second(new NamedPayload);
    const boost::weak_ptr<ISerializable> watchSecond = second;
    message->setPayload(second);
    EXPECT_TRUE(watchFirst.expired()) << "the replaced payload is released";
    EXPECT_EQ(message->getPayload(), second);
    // Dropping the test's own reference leaves the message as last owner; otherwise the payload
    // would outlive it and the check below would fail.
    second.reset();

    message.reset();
    EXPECT_TRUE(watchSecond.expired()) << "the message releases its payload";

    LocalMessage emptied(filledProperties());
    emptied.setPayload(boost::shared_ptr<ISerializable>(new NamedPayload));
    // A null payload is accepted and clears the one held.
    emptied.setPayload(boost::shared_ptr<ISerializable>());
    EXPECT_FALSE(emptied.getPayload());
}

TEST(LoggerTest, SetDefaultInstanceReturnsThePreviousAndNullRestoresTheBuiltIn) {
    Logger* const builtIn = Logger::getDefaultInstance();
    ASSERT_NE(builtIn, nullptr);

    busport_test::CapturingLogger first;
    busport_test::CapturingLogger second;
    // Checks after this point are EXPECT, not ASSERT: an early return would leave the process-wide
    // default pointing at a destroyed local logger.
    EXPECT_EQ(Logger::setDefaultInstance(&first), builtIn);
    EXPECT_EQ(Logger::getDefaultInstance(), &first);
    EXPECT_EQ(Logger::setDefaultInstance(&second), &first);
    Logger::getDefaultInstance()->logError("line");
    EXPECT_EQ(Logger::setDefaultInstance(nullptr), &second);
    EXPECT_EQ(Logger::getDefaultInstance(), builtIn);

    EXPECT_TRUE(first.lines().empty());
    EXPECT_EQ(second.lines(), std::vector<string>{"line"});
}

TEST(LoggerTest, BuiltInLoggerWritesTheLineAndANewlineToStandardError) {
    ::testing::internal::CaptureStderr();
    // Needs the built-in logger to be the current default. The text must come out unchanged, with
    // only the newline added.
    Logger::getDefaultInstance()->logError("file.cpp[1] -> text");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "file.cpp[1] -> text\n");
}

}  // namespace
