#include <string>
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

    const CommonMessageProperties other;
    EXPECT_NE(other.messageId.getValue(), properties.messageId.getValue());
}

class NamedPayload : public ISerializable {
public:
    string getSerializableType() const override { return "Named"; }
};

CommonMessageProperties filledProperties() {
    CommonMessageProperties properties;
    properties.messageType = "Type";
    properties.intProperty = -17;
    properties.replyTopic = std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply";
    properties.targetTopic = "event://target";
    properties.attachment = boost::shared_ptr<void>(new int(3));
    properties.senderName = "sender";
    properties.priority = 9;
    return properties;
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
    first.reset();
    ASSERT_TRUE(message->getPayload());
    EXPECT_EQ(message->getPayload()->getSerializableType(), "Named");

    boost::shared_ptr<ISerializable> second(new NamedPayload);
    const boost::weak_ptr<ISerializable> watchSecond = second;
    message->setPayload(second);
    EXPECT_TRUE(watchFirst.expired()) << "the replaced payload is released";
    EXPECT_EQ(message->getPayload(), second);
    second.reset();

    message.reset();
    EXPECT_TRUE(watchSecond.expired()) << "the message releases its payload";

    LocalMessage emptied(filledProperties());
    emptied.setPayload(boost::shared_ptr<ISerializable>(new NamedPayload));
    emptied.setPayload(boost::shared_ptr<ISerializable>());
    EXPECT_FALSE(emptied.getPayload());
}

TEST(LoggerTest, SetDefaultInstanceReturnsThePreviousAndNullRestoresTheBuiltIn) {
    Logger* const builtIn = Logger::getDefaultInstance();
    ASSERT_NE(builtIn, nullptr);

    busport_test::CapturingLogger first;
    busport_test::CapturingLogger second;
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
    Logger::getDefaultInstance()->logError("file.cpp[1] -> text");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "file.cpp[1] -> text\n");
}

}  // namespace
