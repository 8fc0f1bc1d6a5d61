// The bytes a message travels as: every property but the attachment comes
// back, a newer writer's extra fields are skipped and an older writer's
// missing ones take their defaults, and bytes that are not a message of the
// format are refused with the reason, whatever they hold.
#include <cctype>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/UUId.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsOracle.h"

namespace {

using busport::detail::decodeMessage;
using busport::detail::DecodeResult;
using busport::detail::encodeMessage;
using busport::detail::EncodeResult;
using MessagePtr = boost::shared_ptr<LocalMessage>;

// A payload type of a host's own, with a codec the test registers.
class Temperature : public ISerializable {
public:
    // In the initialiser the name outside the parentheses is the member and the one inside is the
    // parameter, so sharing a name is harmless here. No range check happens at this point: -3000
    // can be constructed, and it is the codec in withTemperature that refuses it.
    explicit Temperature(int tenths) : tenths(tenths) {}
    // Must equal the name withTemperature registers its codec under, because the encoder finds a
    // codec by this text and reports it back as the type.
    std::string getSerializableType() const override { return "Temperature"; }
    int tenths;
};

// A payload type nobody registered a codec for.
class Mystery : public ISerializable {
public:
    // No registry in these tests has a codec under this name, which is what makes encoding end in
    // NoCodec. Registering one would defeat that case.
    std::string getSerializableType() const override { return "Mystery"; }
};

// Builds a registry holding the Temperature codec on top of whatever a default registry has. The
// pair must stay inverse: the first function writes the body that the second one parses.
PayloadCodecRegistry withTemperature() {
    PayloadCodecRegistry codecs;
    codecs.add(
        "Temperature",
        [](const ISerializable& payload, std::string& body) {
            // The pointer form of dynamic_cast yields null for another payload type instead of
            // throwing, so a wrong type and a value out of range take the same refusal path. The
            // bound itself passes: -2730 is encoded, -2731 is not.
            const auto* temperature = dynamic_cast<const Temperature*>(&payload);
            if (temperature == nullptr || temperature->tenths < -2730) {
                return false;  // not a temperature
            }
            // The body is plain decimal text, so 215 travels as the three characters "215" and
            // std::stoi turns them back into 215.
            body = std::to_string(temperature->tenths);
            return true;
        },
        [](std::string_view body) -> boost::shared_ptr<ISerializable> {
            // A body reserved for the tests: it makes the decoder throw on demand, which
            // ACodecThatThrowsOnABodyRejectsIt relies on.
            if (body == "throw") {
                throw std::runtime_error("bad body");
            }
            // std::stoi takes a std::string, hence the copy of the view. It throws on text that
            // starts with no number and on a value too large for int, so such bodies leave the
            // codec as exceptions too.
            return boost::make_shared<Temperature>(std::stoi(std::string(body)));
        });
    return codecs;
}

// Encodes and returns the bytes. It uses EXPECT because googletest's ASSERT macros need a function
// returning void; after a failure the caller therefore still runs, with whatever `out` holds.
std::string encoded(const MessagePtr& message, const PayloadCodecRegistry& codecs = PayloadCodecRegistry()) {
    std::string out;
    std::string type;
    EXPECT_EQ(encodeMessage(*message, codecs, out, type), EncodeResult::Encoded);
    return out;
}

// The counterpart of encoded(). A failed decode is reported with the decoder's reason, but the
// function still returns, possibly with a null pointer, so callers assert the result before they
// dereference it.
MessagePtr decoded(const std::string& bytes, const PayloadCodecRegistry& codecs = PayloadCodecRegistry()) {
    MessagePtr message;
    std::string detail;
    const DecodeResult result = decodeMessage(bytes.data(), bytes.size(), codecs, message, detail);
    EXPECT_EQ(result, DecodeResult::Decoded) << detail;
    return message;
}

CommonMessageProperties fullProperties() {
    CommonMessageProperties properties;
    properties.messageType = "Full\xff";
    properties.intProperty = std::numeric_limits<std::int32_t>::min();
    properties.replyTopic = std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply";
    properties.targetTopic = std::string("topic\0with zero", 15);
    properties.suppliedId = UUId("supplied");
    properties.senderName = "sender";
    properties.priority = std::numeric_limits<std::int32_t>::max();
    properties.attachment = boost::make_shared<int>(1);
    return properties;
}

TEST(WireFormatTest, EveryPropertyButTheAttachmentComesBack) {
    const CommonMessageProperties sent = fullProperties();
    const auto message = boost::make_shared<LocalMessage>(sent);
    message->setPayload(boost::make_shared<StatusReportPayload>(-3, std::string("m\0sg", 4)));
    const MessagePtr got = decoded(encoded(message));
    ASSERT_TRUE(got);
    // The helper returns a description of what differs, so comparing with "" prints the difference
    // on failure. The attachment is checked separately below, since `sent` has one and the decoded
    // message must not.
    EXPECT_EQ(busport_test::travellingDifference(got->getProperties(), sent), "");
    EXPECT_FALSE(got->getProperties().attachment);
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(got->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getCode(), -3);
    EXPECT_EQ(report->getMessage(), std::string("m\0sg", 4));

    // Empty texts and no payload come back as such.
    const CommonMessageProperties bare;
    const MessagePtr plain = decoded(encoded(boost::make_shared<LocalMessage>(bare)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(busport_test::travellingDifference(plain->getProperties(), bare), "");
    EXPECT_FALSE(plain->getPayload());
}

TEST(WireFormatTest, PayloadsTravelThroughTheirRegisteredCodecs) {
    const PayloadCodecRegistry codecs = withTemperature();
    const auto message = boost::make_shared<LocalMessage>(CommonMessageProperties());
    message->setPayload(boost::make_shared<Temperature>(215));
    // The same registry serves both directions: 215 becomes the body "215" under the name
    // "Temperature", and the decoder looks that name up again to rebuild the object.
    const MessagePtr got = decoded(encoded(message, codecs), codecs);
    ASSERT_TRUE(got);
    const auto temperature = boost::dynamic_pointer_cast<Temperature>(got->getPayload());
    ASSERT_TRUE(temperature);
    EXPECT_EQ(temperature->tenths, 215);
}

TEST(WireFormatTest, APayloadWithoutAWorkingCodecIsNotEncoded) {
    const PayloadCodecRegistry codecs = withTemperature();
    struct Case {
        boost::shared_ptr<ISerializable> payload;
        EncodeResult expected;
    };
    // Two distinct refusals: Mystery has no codec to look up, while -3000 finds its codec but lies
    // below -2730, so the codec returns false.
    const std::vector<Case> cases = {
        {boost::make_shared<Mystery>(), EncodeResult::NoCodec},
        {boost::make_shared<Temperature>(-3000), EncodeResult::CodecFailed},
    };
    for (const Case& c : cases) {
        const auto message = boost::make_shared<LocalMessage>(CommonMessageProperties());
        message->setPayload(c.payload);
        // A marker value: if the encoder wrote part of a message before refusing, the comparison
        // below would catch it. The type, in contrast, must be filled in even on refusal.
        std::string out = "untouched";
        std::string type;
        EXPECT_EQ(encodeMessage(*message, codecs, out, type), c.expected);
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(type, c.payload->getSerializableType());
    }
    // A codec that throws refuses as well.
    PayloadCodecRegistry throwing;
    // Takes the place of the StatusReport codec a default registry already has; were the old one
    // still used, encoding would succeed. The first lambda needs its explicit bool because a body
    // that just throws would be deduced as void. The second is not called in this test.
    throwing.add(
        "StatusReport", [](const ISerializable&, std::string&) -> bool { throw std::runtime_error("no"); },
        [](std::string_view) { return boost::shared_ptr<ISerializable>(); });
    const auto message = boost::make_shared<LocalMessage>(CommonMessageProperties());
    message->setPayload(boost::make_shared<StatusReportPayload>());
    std::string out;
    std::string type;
    EXPECT_EQ(encodeMessage(*message, throwing, out, type), EncodeResult::CodecFailed);
}

// msgpack written by hand, for messages of other writers.
class Writer {
public:
    // Writes just the header. The caller must append exactly `size` elements afterwards, as
    // nothing here counts them; a nested array or map counts as one element.
    Writer& array(std::uint32_t size) {
        packer_.pack_array(size);
        return *this;
    }
    // Texts of a message travel as msgpack bin: a header with the length, then the bytes. str()
    // differs in the type tag alone, which is enough for the decoder to refuse it as a message's
    // type.
    Writer& bytes(const std::string& text) {
        packer_.pack_bin(static_cast<std::uint32_t>(text.size()));
        packer_.pack_bin_body(text.data(), static_cast<std::uint32_t>(text.size()));
        return *this;
    }
    Writer& str(const std::string& text) {
        packer_.pack_str(static_cast<std::uint32_t>(text.size()));
        packer_.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
        return *this;
    }
    Writer& integer(std::int64_t value) {
        packer_.pack_int64(value);
        return *this;
    }
    Writer& nil() {
        packer_.pack_nil();
        return *this;
    }
    // The size counts pairs, so map(1) must be followed by two values, a key and what it maps to.
    Writer& map(std::uint32_t size) {
        packer_.pack_map(size);
        return *this;
    }
    // Bypasses the packer to append ready-made or deliberately broken msgpack. Order is kept
    // because the packer writes straight into this same buffer.
    Writer& raw(const std::string& bytes) {
        buffer_.write(bytes.data(), bytes.size());
        return *this;
    }
    // A version-1 message up to and including its target topic.
    Writer& head(std::uint32_t fields, std::int64_t version = 1) {
        // Writes six elements, but `fields` is the length of the whole array, so the caller adds
        // fields - 6 more. With head(10) those four are two texts, an integer and the payload.
        return array(fields).integer(version).bytes("id").bytes("Type").integer(7).bytes("").bytes("topic");
    }
    // Copies by length, since the bytes may contain zeros. The copy also outlives the temporary
    // Writer that the chained calls in these tests build.
    std::string text() const { return std::string(buffer_.data(), buffer_.size()); }

private:
    // Must be declared before packer_, which is constructed from it and keeps a reference to it.
    msgpack::sbuffer buffer_;
    msgpack::packer<msgpack::sbuffer> packer_{buffer_};
};

TEST(WireFormatTest, ANewerWritersExtraFieldsAreSkipped) {
    // Thirteen fields are head's six, four known ones ending in nil for no payload, and three
    // unknown ones: the map, "more" and -1. The map holds an array, so the decoder has to skip
    // whole nested values to stay in step.
    const std::string bytes = Writer()
                                  .head(13)
                                  .bytes("supplied")
                                  .bytes("sender")
                                  .integer(3)
                                  .nil()
                                  .map(1)
                                  .str("future")
                                  .array(2)
                                  .integer(1)
                                  .integer(2)
                                  .bytes("more")
                                  .integer(-1)
                                  .text();
    const MessagePtr got = decoded(bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getTargetTopic(), "topic");
    EXPECT_EQ(got->getProperties().senderName, "sender");
    EXPECT_EQ(got->getProperties().priority, 3);
}

TEST(WireFormatTest, AnOlderWritersMessageEndingAfterItsTopicTakesDefaults) {
    // Six is the shortest accepted length; the same fields without the topic appear in badInputs
    // as "too few fields" and are refused.
    const MessagePtr got = decoded(Writer().head(6).text());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getProperties().messageId.getValue(), "id");
    EXPECT_EQ(got->getMessageType(), "Type");
    EXPECT_EQ(got->getProperties().intProperty, 7);
    EXPECT_EQ(got->getTargetTopic(), "topic");
    EXPECT_EQ(got->getProperties().senderName, "");
    EXPECT_EQ(got->getProperties().priority, 0);
    EXPECT_FALSE(got->getPayload());
}

// The encoder sizes its bytes beforehand from msgpack's rules for the
// smallest encoding: at each length and value where an encoding changes,
// what it writes is exactly what msgpack's own packer writes.
TEST(WireFormatTest, BytesAreMsgpacksOwnWhereverAnEncodingChanges) {
    struct Case {
        std::size_t length;   // of the message type and the report's text
        std::int32_t number;  // the integer property, priority and code
    };
    const std::vector<Case> cases = {
        {0, 0},
        {1, -1},
        {255, -32},
        {256, -33},
        {65535, 127},
        {65536, 128},
        {70000, -128},
        {3, -129},
        {4, 255},
        {5, 256},
        {6, -32768},
        {7, -32769},
        {8, 65535},
        {9, 65536},
        {10, std::numeric_limits<std::int32_t>::min()},
        {11, std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case& c : cases) {
        const std::string text(c.length, 't');
        CommonMessageProperties properties;
        properties.messageId = UUId("id");
        properties.messageType = text;
        properties.intProperty = c.number;
        properties.targetTopic = "topic";
        properties.suppliedId = UUId("supplied");
        properties.priority = c.number;
        const auto message = boost::make_shared<LocalMessage>(properties);
        message->setPayload(boost::make_shared<StatusReportPayload>(c.number, text));
        const std::string body = Writer().array(2).integer(c.number).bytes(text).text();
        const std::string expected = Writer()
                                         .array(10)
                                         .integer(1)
                                         .bytes("id")
                                         .bytes(text)
                                         .integer(c.number)
                                         .bytes("")
                                         .bytes("topic")
                                         .bytes("supplied")
                                         .bytes("")
                                         .integer(c.number)
                                         .array(2)
                                         .bytes("StatusReport")
                                         .bytes(body)
                                         .text();
        // Not EXPECT_EQ: a difference would print texts of 64 KiB.
        EXPECT_TRUE(encoded(message) == expected) << "length " << c.length << ", number " << c.number;
    }
}

// The encoder writes a StatusReportPayload's text straight into the message;
// a class derived from it still goes through the codec, and arrives as a
// StatusReport.
TEST(WireFormatTest, AClassDerivedFromStatusReportTravelsAsOne) {
    class Labelled : public StatusReportPayload {
    public:
        Labelled() : StatusReportPayload(4, "four") {}
    };
    const auto message = boost::make_shared<LocalMessage>(CommonMessageProperties());
    message->setPayload(boost::make_shared<Labelled>());
    const MessagePtr got = decoded(encoded(message));
    ASSERT_TRUE(got);
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(got->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getCode(), 4);
    EXPECT_EQ(report->getMessage(), "four");
}

// What msgpack's object model made of such bytes, the decoder reads alike:
// a non-negative value in a signed encoding is a positive integer, and the
// items after a payload's type and body, and after a StatusReport's text,
// are skipped whatever they hold.
TEST(WireFormatTest, SignedEncodingsAndExtraPayloadItemsReadAsMsgpackObjectsHadThem) {
    const std::string body =
        Writer().array(3).raw(std::string("\xd1\x00\x09", 3)).bytes("nine").map(1).nil().array(0).text();
    const std::string bytes = Writer()
                                  .array(10)
                                  .integer(1)
                                  .bytes("id")
                                  .bytes("Type")
                                  .raw("\xd0\x05")  // int 8 holding 5
                                  .bytes("")
                                  .bytes("topic")
                                  .bytes("supplied")
                                  .bytes("sender")
                                  .raw("\xd1\xfe\xd4")  // int 16 holding -300
                                  .array(4)
                                  .bytes("StatusReport")
                                  .bytes(body)
                                  .array(2)
                                  .array(0)
                                  .bytes("deeper")
                                  .str("more")
                                  .text();
    const MessagePtr got = decoded(bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getProperties().intProperty, 5);
    EXPECT_EQ(got->getProperties().priority, -300);
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(got->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getCode(), 9);
    EXPECT_EQ(report->getMessage(), "nine");
}

struct BadCase {
    std::string name;       // for the test's output
    std::string bytes;      // what arrives
    DecodeResult expected;  // what the decoder must say
};

// Lets googletest print a failing case by its name instead of dumping the raw bytes.
std::ostream& operator<<(std::ostream& out, const BadCase& c) { return out << c.name; }

std::string validMessage() {
    const auto message = boost::make_shared<LocalMessage>(fullProperties());
    message->setPayload(boost::make_shared<StatusReportPayload>(1, "x"));
    std::string out;
    std::string type;
    encodeMessage(*message, PayloadCodecRegistry(), out, type);
    return out;
}

std::vector<BadCase> badInputs() {
    const std::string valid = validMessage();
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep += '\x91';  // an array of one element, nested
    }
    deep += '\x01';
    return {
        {"nothing", "", DecodeResult::Malformed},
        {"not msgpack", "\xc1", DecodeResult::Malformed},
        {"cut short", valid.substr(0, valid.size() / 2), DecodeResult::Malformed},
        {"bytes after the message", valid + "x", DecodeResult::Malformed},
        {"an integer", Writer().integer(1).text(), DecodeResult::Malformed},
        {"a map", Writer().map(0).text(), DecodeResult::Malformed},
        {"an empty array", Writer().array(0).text(), DecodeResult::Malformed},
        {"no version", Writer().array(6).str("1").bytes("").bytes("").integer(0).bytes("").bytes("").text(),
         DecodeResult::Malformed},
        {"version 2", Writer().head(6, 2).text(), DecodeResult::UnknownVersion},
        {"version 0", Writer().head(6, 0).text(), DecodeResult::UnknownVersion},
        {"too few fields", Writer().array(5).integer(1).bytes("").bytes("").integer(0).bytes("").text(),
         DecodeResult::Malformed},
        {"a str where bin belongs",
         Writer().array(6).integer(1).bytes("id").str("Type").integer(0).bytes("").bytes("t").text(),
         DecodeResult::Malformed},
        {"bytes where an integer belongs",
         Writer().array(6).integer(1).bytes("id").bytes("Type").bytes("7").bytes("").bytes("t").text(),
         DecodeResult::Malformed},
        {"an integer past 32 bits",
         Writer().array(6).integer(1).bytes("id").bytes("Type").integer(1LL << 31).bytes("").bytes("t").text(),
         DecodeResult::Malformed},
        {"an integer below 32 bits",
         Writer().array(6).integer(1).bytes("id").bytes("Type").integer(-(1LL << 31) - 1).bytes("").bytes("t").text(),
         DecodeResult::Malformed},
        {"a payload that is no array", Writer().head(10).bytes("").bytes("").integer(0).bytes("StatusReport").text(),
         DecodeResult::Malformed},
        {"a payload without body",
         Writer().head(10).bytes("").bytes("").integer(0).array(1).bytes("StatusReport").text(),
         DecodeResult::Malformed},
        {"an unknown payload type",
         Writer().head(10).bytes("").bytes("").integer(0).array(2).bytes("Mystery\n").bytes("").text(),
         DecodeResult::UnknownPayloadType},
        {"a payload body its codec refuses",
         Writer().head(10).bytes("").bytes("").integer(0).array(2).bytes("StatusReport").bytes("\xc1").text(),
         DecodeResult::PayloadRejected},
        {"nested past the depth limit", Writer().head(11).bytes("").bytes("").integer(0).nil().raw(deep).text(),
         DecodeResult::Malformed},
        {"a payload type that is an array",
         Writer().head(10).bytes("").bytes("").integer(0).array(2).array(1).bytes("StatusReport").bytes("").text(),
         DecodeResult::Malformed},
        {"a map holding a message", Writer().map(1).raw(Writer().head(6).text()).nil().text(), DecodeResult::Malformed},
        {"more fields than a message may have", Writer().head(65).raw(std::string(59, '\xc0')).text(),
         DecodeResult::Malformed},
        // An array header claiming four billion elements, with none there:
        // refused without allocating for them.
        {"a huge array claimed", std::string("\xdd\xff\xff\xff\xff", 5), DecodeResult::Malformed},
        {"a huge bin claimed", Writer().head(7).raw(std::string("\xc6\xff\xff\xff\xf0", 5)).text(),
         DecodeResult::Malformed},
    };
}

// Adds nothing to the base: it carries one BadCase per test, so a failing input is reported by
// itself and the others still run.
class WireFormatBadInputTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(WireFormatBadInputTest, IsRefusedWithItsReason) {
    MessagePtr message;
    std::string detail;
    const BadCase& c = GetParam();
    // A default registry is enough: it knows StatusReport, whose codec must refuse the body 0xc1,
    // and it does not know "Mystery\n".
    EXPECT_EQ(decodeMessage(c.bytes.data(), c.bytes.size(), PayloadCodecRegistry(), message, detail), c.expected);
    // A refused input must not leave a half-built message behind.
    EXPECT_FALSE(message);
    EXPECT_FALSE(detail.empty());
    // Type names from peers are written printable.
    EXPECT_EQ(detail.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireFormatBadInputTest, ::testing::ValuesIn(badInputs()),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "bytes after the message" becomes
                             // "bytes_after_the_message".
                             std::string name;
                             for (const char c : info.param.name) {
                                 // The cast matters where char is signed: std::isalnum has
                                 // undefined behaviour for negative values other than EOF.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(WireFormatTest, ACodecThatThrowsOnABodyRejectsIt) {
    const PayloadCodecRegistry codecs = withTemperature();
    const std::string bytes =
        Writer().head(10).bytes("").bytes("").integer(0).array(2).bytes("Temperature").bytes("throw").text();
    MessagePtr message;
    std::string detail;
    // The message is well formed up to its body, so the refusal comes from the codec's exception.
    // The decoder must turn that into a result instead of letting it reach the caller.
    EXPECT_EQ(decodeMessage(bytes.data(), bytes.size(), codecs, message, detail), DecodeResult::PayloadRejected);
    EXPECT_FALSE(message);
}

// A reader that shows every message hands the payload types it has no codec
// for to a decoder of its own; a type with a codec still goes to the codec.
struct KeptPayload : ISerializable {
    KeptPayload(std::string_view type, std::string_view body) : type(type), body(body) {}
    std::string getSerializableType() const override { return type; }
    std::string type;
    std::string body;
};

boost::shared_ptr<ISerializable> keepAny(std::string_view type, std::string_view body) {
    if (body == "refuse") {
        return nullptr;
    }
    return boost::make_shared<KeptPayload>(type, body);
}

TEST(WireFormatTest, PayloadTypesWithoutACodecGoToTheOtherTypesDecoder) {
    const PayloadCodecRegistry codecs = withTemperature();
    const auto bytesWith = [](const std::string& type, const std::string& body) {
        return Writer().head(10).bytes("").bytes("").integer(0).array(2).bytes(type).bytes(body).text();
    };
    MessagePtr message;
    std::string detail;

    const std::string mystery = bytesWith("Mystery", std::string("\x00\xff", 2));
    ASSERT_EQ(decodeMessage(mystery.data(), mystery.size(), codecs, keepAny, message, detail), DecodeResult::Decoded);
    const auto kept = boost::dynamic_pointer_cast<KeptPayload>(message->getPayload());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->type, "Mystery");
    EXPECT_EQ(kept->body, std::string("\x00\xff", 2));

    const std::string temperature = bytesWith("Temperature", "215");
    ASSERT_EQ(decodeMessage(temperature.data(), temperature.size(), codecs, keepAny, message, detail),
              DecodeResult::Decoded);
    ASSERT_TRUE(boost::dynamic_pointer_cast<Temperature>(message->getPayload()));

    message.reset();
    const std::string refused = bytesWith("Mystery", "refuse");
    EXPECT_EQ(decodeMessage(refused.data(), refused.size(), codecs, keepAny, message, detail),
              DecodeResult::PayloadRejected);
    EXPECT_EQ(decodeMessage(mystery.data(), mystery.size(), codecs, nullptr, message, detail),
              DecodeResult::UnknownPayloadType);
    EXPECT_FALSE(message);
}

}  // namespace
