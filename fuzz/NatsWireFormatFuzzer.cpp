// Fuzz target for what busport::nats reads from the network: the message
// decoder and the subject mapping.
//
// The input is taken as received message bytes. Whatever it holds, decoding
// must end in a result, never a crash, a sanitizer report or a leak; a
// message it accepts must survive a round trip (encoded again and decoded,
// every travelling property and the StatusReport payload come back equal).
//
// The same bytes are then taken as a topic and as a subject: every topic
// maps to a valid literal subject under the library's prefix, which decodes
// back to the topic unless it is a hashed one; a subject that decodes names
// a topic whose subject is exactly that subject (one spelling per topic).
// Any difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/payload/StatusReportPayload.h"
#include "tests/nats/NatsOracle.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "NatsWireFormatFuzzer: %s\n", what);
        std::abort();
    }
}

bool samePayload(const boost::shared_ptr<ISerializable>& a, const boost::shared_ptr<ISerializable>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    const auto reportA = boost::dynamic_pointer_cast<StatusReportPayload>(a);
    const auto reportB = boost::dynamic_pointer_cast<StatusReportPayload>(b);
    return reportA && reportB && reportA->getCode() == reportB->getCode() &&
           reportA->getMessage() == reportB->getMessage();
}

void checkRoundTrip(const LocalMessage& message, const PayloadCodecRegistry& codecs) {
    std::string bytes;
    std::string type;
    check(busport::detail::encodeMessage(message, codecs, bytes, type) == busport::detail::EncodeResult::Encoded,
          "a decoded message does not encode");
    boost::shared_ptr<LocalMessage> again;
    std::string detail;
    check(busport::detail::decodeMessage(bytes.data(), bytes.size(), codecs, again, detail) ==
              busport::detail::DecodeResult::Decoded,
          "an encoded message does not decode");
    check(busport_test::travellingDifference(again->getProperties(), message.getProperties()).empty(),
          "a property changed in a round trip");
    check(samePayload(message.getPayload(), again->getPayload()), "the payload changed in a round trip");
    check(!again->getProperties().attachment, "an attachment travelled");
}

void checkSubjects(const std::string& text) {
    const std::string subject = busport::detail::subjectForTopic(text);
    check(busport_test::isValidLiteralSubject(subject) && subject.rfind("busport.", 0) == 0,
          "a topic maps to an invalid subject");
    check(busport::detail::travelsOn(text, subject), "a topic does not travel on its subject");
    // The input as a subject: a topic travels on it exactly when it is that
    // topic's subject.
    check(busport::detail::travelsOn("", text) == (text == busport::detail::subjectForTopic("")),
          "the empty topic travels on another subject");
    std::string topic;
    if (subject.rfind("busport.t.", 0) == 0) {
        check(busport::detail::topicForSubject(subject, topic) && topic == text, "a subject does not map back");
    } else {
        check(!busport::detail::topicForSubject(subject, topic), "a hashed subject decodes");
    }
    if (busport::detail::topicForSubject(text, topic)) {
        check(busport::detail::subjectForTopic(topic) == text, "a subject has a second spelling");
    }
    busport::detail::isInboxSubject(text);
    check(busport::detail::printableText(text).find_first_of("\r\n") == std::string::npos,
          "printable text with a line break");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PayloadCodecRegistry codecs;
    const char* bytes = reinterpret_cast<const char*>(data);
    boost::shared_ptr<LocalMessage> message;
    std::string detail;
    if (busport::detail::decodeMessage(bytes, size, codecs, message, detail) ==
        busport::detail::DecodeResult::Decoded) {
        check(static_cast<bool>(message), "decoded without a message");
        checkRoundTrip(*message, codecs);
    } else {
        check(!message && !detail.empty(), "a refusal without its reason");
    }
    checkSubjects(std::string(bytes, size));
    return 0;
}
