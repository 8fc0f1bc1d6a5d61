#include "busport/nats/detail/WireFormat.h"

#include <cassert>
#include <exception>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <boost/make_shared.hpp>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "busport/nats/detail/MsgpackFields.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/ShallowParse.h"
#include "busport/nats/detail/StatusReportCodec.h"
#include "busport/payload/StatusReportPayload.h"

namespace busport {
namespace detail {

namespace {

// Positions in the top-level array.
enum Field : std::uint32_t {
    // The values are wire positions: encodeMessage packs in this order and decodeMessage indexes
    // by it. Moving an entry or inserting one in the middle would make a reader take one field for
    // another under an unchanged version.
    kVersion,
    kMessageId,
    kMessageType,
    kIntProperty,
    kReplyTopic,
    kTargetTopic,
    // A message may end here (written by an older writer).
    kSuppliedId,
    kSenderName,
    kPriority,
    kPayload,
    // Ten, the array length encodeMessage announces. It must equal the number of elements packed
    // there, or the array ends short or is followed by stray bytes.
    kFieldCount
};

bool readIdentifier(const msgpack::object& field, UUId& out) {
    std::string text;
    if (!readBytes(field, text)) {
        return false;
    }
    out = UUId(std::move(text));
    return true;
}

// A payload's body in two parts: a short head, packed with the message's
// fields, and the text after it, appended to them with one copy. The
// built-in StatusReport codec's body is taken straight from the payload (its
// head, then its message); a host's codec writes a body of its own, all tail.
struct PayloadBody {
    char head[StatusReportCodec::kMostHeadBytes];
    std::size_t headSize = 0;
    std::string_view tail;
    std::string written;  // a host codec's body, which `tail` views

    std::size_t size() const { return headSize + tail.size(); }
};

// The texts of a message's fields, in their order on the wire.
struct FieldTexts {
    explicit FieldTexts(const CommonMessageProperties& properties)
        : messageId(properties.messageId.getValue()),
          suppliedId(properties.suppliedId.getValue()),
          all{&messageId,  &properties.messageType, &properties.replyTopic, &properties.targetTopic,
              &suppliedId, &properties.senderName} {}

    const std::string& messageId;
    const std::string& suppliedId;
    const std::string* all[6];
};

// The bytes of the top-level array's header and of its fields before the
// payload.
std::size_t fieldsSize(const CommonMessageProperties& properties, const FieldTexts& texts) {
    static_assert(kFieldCount < 16 && kWireFormatVersion < 128, "a fixarray header and a fixint version");
    std::size_t size = 1 + 1;
    for (const std::string* text : texts.all) {
        size += packedBytesHeaderSize(text->size()) + text->size();
    }
    return size + packedIntSize(properties.intProperty) + packedIntSize(properties.priority);
}

// False when the codec refuses the payload; throws what the codec throws.
bool encodeBody(const PayloadCodecRegistry::Codec& codec, const ISerializable& payload, PayloadBody& body) {
    if (codec.encode.target<StatusReportCodec::Encoder>() != nullptr) {
        // The exact class is far cheaper to check than a dynamic_cast; a
        // class derived from it goes through the encoder itself.
        if (typeid(payload) == typeid(StatusReportPayload)) {
            const auto& report = static_cast<const StatusReportPayload&>(payload);
            body.headSize = StatusReportCodec::writeHead(report, body.head);
            body.tail = report.getMessageView();
            return true;
        }
    }
    if (!codec.encode(payload, body.written)) {
        return false;
    }
    body.tail = body.written;
    return true;
}

}  // namespace

EncodeResult encodeMessage(const LocalMessage& message, const PayloadCodecRegistry& codecs, std::string& out,
                           std::string& payloadType) {
    const CommonMessageProperties& properties = message.getProperties();
    const boost::shared_ptr<ISerializable> payload = message.getPayload();
    PayloadBody body;
    payloadType.clear();
    if (payload) {
        payloadType = payload->getSerializableType();
        const PayloadCodecRegistry::Codec* codec = codecs.find(payloadType);
        if (codec == nullptr) {
            return EncodeResult::NoCodec;
        }
        try {
            if (!encodeBody(*codec, *payload, body)) {
                return EncodeResult::CodecFailed;
            }
        } catch (const std::exception&) {
            return EncodeResult::CodecFailed;
        }
    }
    const FieldTexts fields(properties);
    std::size_t texts = payloadType.size() + body.size();
    for (const std::string* text : fields.all) {
        texts += text->size();
    }
    if (texts > 0xFFFFFFFFU - 256) {
        return EncodeResult::TooLarge;
    }
    // The fields are packed into room of exactly their size, and the body's
    // tail is appended after them: a large text is copied once, and nothing
    // is zero-filled first or cut afterwards.
    const std::size_t head =
        fieldsSize(properties, fields) + (payload ? 1 + packedBytesHeaderSize(payloadType.size()) + payloadType.size() +
                                                        packedBytesHeaderSize(body.size()) + body.headSize
                                                  : 1);
    if (out.capacity() < head + body.tail.size()) {
        out.reserve(head + body.tail.size());
    }
    out.resize(head);
    MemoryWriter writer(&out[0]);
    Packer packer(writer);
    packer.pack_array(kFieldCount);
    packer.pack_uint64(kWireFormatVersion);
    packBytes(packer, fields.messageId);
    packBytes(packer, properties.messageType);
    packer.pack_int32(properties.intProperty);
    packBytes(packer, properties.replyTopic);
    packBytes(packer, properties.targetTopic);
    packBytes(packer, fields.suppliedId);
    packBytes(packer, properties.senderName);
    packer.pack_int32(properties.priority);
    if (payload) {
        packer.pack_array(2);
        packBytes(packer, payloadType);
        packer.pack_bin(static_cast<std::uint32_t>(body.size()));
        writer.write(body.head, body.headSize);
    } else {
        packer.pack_nil();
    }
    assert(writer.end() == out.data() + head);
    if (!body.tail.empty()) {
        out.append(body.tail.data(), body.tail.size());
    }
    return EncodeResult::Encoded;
}

DecodeResult decodeMessage(const char* data, std::size_t size, const PayloadCodecRegistry& codecs,
                           boost::shared_ptr<LocalMessage>& message, std::string& detail) {
    return decodeMessage(data, size, codecs, nullptr, message, detail);
}

DecodeResult decodeMessage(const char* data, std::size_t size, const PayloadCodecRegistry& codecs,
                           AnyPayloadDecoder otherTypes, boost::shared_ptr<LocalMessage>& message,
                           std::string& detail) {
    ShallowParse<kFieldCount> parse(kPayload);
    switch (parse.parse(data, size)) {
        case ShallowParse<kFieldCount>::Result::NotMsgpack:
            detail = "not msgpack, " + std::to_string(size) + " bytes";
            return DecodeResult::Malformed;
        case ShallowParse<kFieldCount>::Result::BytesAfter:
            detail = "bytes after the message";
            return DecodeResult::Malformed;
        case ShallowParse<kFieldCount>::Result::Parsed:
            break;
    }
    const msgpack::object& root = parse.root();
    if (root.type != msgpack::type::ARRAY || root.via.array.size == 0) {
        detail = "not an array";
        return DecodeResult::Malformed;
    }
    const std::uint32_t count = root.via.array.size;
    const msgpack::object& version = parse.item(kVersion);
    if (version.type != msgpack::type::POSITIVE_INTEGER) {
        detail = "no version";
        return DecodeResult::Malformed;
    }
    if (version.via.u64 != kWireFormatVersion) {
        detail = "version " + std::to_string(version.via.u64);
        return DecodeResult::UnknownVersion;
    }
    if (count <= kTargetTopic) {
        detail = "too few fields";
        return DecodeResult::Malformed;
    }
    // A fresh record gives the fields a message may lack their values.
    CommonMessageProperties properties;
    bool valid = readIdentifier(parse.item(kMessageId), properties.messageId) &&
                 readBytes(parse.item(kMessageType), properties.messageType) &&
                 readInt32(parse.item(kIntProperty), properties.intProperty) &&
                 readBytes(parse.item(kReplyTopic), properties.replyTopic) &&
                 readBytes(parse.item(kTargetTopic), properties.targetTopic);
    valid = valid && (count <= kSuppliedId || readIdentifier(parse.item(kSuppliedId), properties.suppliedId));
    valid = valid && (count <= kSenderName || readBytes(parse.item(kSenderName), properties.senderName));
    valid = valid && (count <= kPriority || readInt32(parse.item(kPriority), properties.priority));
    if (!valid) {
        detail = "a field of the wrong type";
        return DecodeResult::Malformed;
    }
    boost::shared_ptr<ISerializable> payload;
    if (count > kPayload && parse.item(kPayload).type != msgpack::type::NIL) {
        const msgpack::object& field = parse.item(kPayload);
        std::string type;
        if (field.type != msgpack::type::ARRAY || field.via.array.size < 2 || !readBytes(parse.nestedItem(0), type) ||
            parse.nestedItem(1).type != msgpack::type::BIN) {
            detail = "a malformed payload";
            return DecodeResult::Malformed;
        }
        const PayloadCodecRegistry::Codec* codec = codecs.find(type);
        if (codec == nullptr && otherTypes == nullptr) {
            detail = "payload type \"" + printableText(type) + "\"";
            return DecodeResult::UnknownPayloadType;
        }
        const msgpack::object_bin& body = parse.nestedItem(1).via.bin;
        const std::string_view bodyBytes(body.ptr, body.size);
        try {
            payload = codec != nullptr ? codec->decode(bodyBytes) : otherTypes(type, bodyBytes);
        } catch (const std::exception&) {
            payload.reset();
        }
        if (!payload) {
            detail = "payload type \"" + printableText(type) + "\"";
            return DecodeResult::PayloadRejected;
        }
    }
    message = boost::make_shared<LocalMessage>(std::move(properties));
    message->setPayload(std::move(payload));
    return DecodeResult::Decoded;
}

const char* decodeFailure(DecodeResult result) {
    switch (result) {
        case DecodeResult::Decoded:
            return "decoded";
        case DecodeResult::UnknownVersion:
            return "an unknown format version";
        case DecodeResult::UnknownPayloadType:
            return "no codec for its payload type";
        case DecodeResult::PayloadRejected:
            return "its payload's codec refused the body";
        case DecodeResult::Malformed:
        default:
            return "malformed";
    }
}

}  // namespace detail
}  // namespace busport
