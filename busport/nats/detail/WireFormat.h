// The bytes a LocalMessage travels as between processes.
//
// Internal to busport::nats (compiled into its tests, fuzz target and
// busport-tap). One
// msgpack array, every byte string as `bin`:
//
//   [ version (1),
//     messageId, messageType, intProperty, replyTopic, targetTopic,
//     suppliedId, senderName, priority,
//     payload: nil, or [ type name, body ] ]
//
// The attachment does not travel: it is an opaque pointer into the sender's
// memory. Compatibility: a writer may append fields after the last one
// without changing the version, and a reader skips fields it does not know;
// a reader takes a message that ends after its target topic (one from an
// older writer) and gives the fields it lacks the values of a fresh record.
// A version the reader does not know is refused.
//
// Thread safety: pure functions; the registry is only read.
#ifndef BUSPORT_NATS_DETAIL_WIREFORMAT_H
#define BUSPORT_NATS_DETAIL_WIREFORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/shared_ptr.hpp>

class ISerializable;
class LocalMessage;
class PayloadCodecRegistry;

namespace busport {
namespace detail {

constexpr std::uint64_t kWireFormatVersion = 1;

enum class EncodeResult {
    Encoded,
    NoCodec,      // the payload's type has no codec
    CodecFailed,  // its encoder refused the payload or threw
    TooLarge,     // past what one msgpack field can hold (4 GiB)
};

enum class DecodeResult {
    Decoded,
    Malformed,           // not a message of this format
    UnknownVersion,      // a format version this reader does not know
    UnknownPayloadType,  // a payload type with no codec here
    PayloadRejected,     // the payload's decoder refused its body or threw
};

// Writes `message` into `out` (replacing what it held). `payloadType` names
// the payload's type afterwards (empty without a payload), for log lines.
EncodeResult encodeMessage(const LocalMessage& message, const PayloadCodecRegistry& codecs, std::string& out,
                           std::string& payloadType);

// Rebuilds a message from `size` bytes at `data`. On Decoded, `message`
// holds it; otherwise `message` is untouched and `detail` says what was wrong
// in a few words (payload type names written printable).
DecodeResult decodeMessage(const char* data, std::size_t size, const PayloadCodecRegistry& codecs,
                           boost::shared_ptr<LocalMessage>& message, std::string& detail);

// Decodes the body of a payload type that the registry has no codec for,
// given the type's name: a reader that shows every message (a traffic
// monitor) keeps such payloads instead of refusing the message. Null
// refuses the body, as a codec's decoder does.
using AnyPayloadDecoder = boost::shared_ptr<ISerializable> (*)(std::string_view type, std::string_view body);

// As above, but a payload type without a codec goes to `otherTypes` (when
// not null) instead of giving UnknownPayloadType.
DecodeResult decodeMessage(const char* data, std::size_t size, const PayloadCodecRegistry& codecs,
                           AnyPayloadDecoder otherTypes, boost::shared_ptr<LocalMessage>& message, std::string& detail);

// What a failed decode found, in a few words for a log line.
const char* decodeFailure(DecodeResult result);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_WIREFORMAT_H
