// StatusReportCodec: the codec PayloadCodecRegistry starts with, for
// StatusReportPayload. Its body is a msgpack array [code, message as bin];
// a reader skips fields after the message (a later writer may add some).
//
// Internal to busport::nats. The encoder is a class of its own so that the
// wire format can recognise it in a registry (std::function::target) and
// write a report's body straight into the message's bytes, its text copied
// once, instead of through a body string of its own. The recognition goes by
// type, not by address: the shared library and the tests each hold a copy of
// this code.
//
// Thread safety: pure functions.
#ifndef BUSPORT_NATS_DETAIL_STATUSREPORTCODEC_H
#define BUSPORT_NATS_DETAIL_STATUSREPORTCODEC_H

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/shared_ptr.hpp>

class ISerializable;
class StatusReportPayload;

namespace busport {
namespace detail {

class StatusReportCodec {
public:
    static constexpr char kType[] = "StatusReport";

    // The most bytes a body has before its message text.
    static constexpr std::size_t kMostHeadBytes = 16;

    // The registry's encoder: `body` (empty on entry) gets the whole body;
    // false for a payload that is not a StatusReportPayload.
    struct Encoder {
        bool operator()(const ISerializable& payload, std::string& body) const;
    };

    // The registry's decoder: a new StatusReportPayload, or null for a body
    // that is not one.
    static boost::shared_ptr<ISerializable> decode(std::string_view body);

    // Writes the part of `report`'s body before its message text into
    // `head` (kMostHeadBytes at least) and returns its size; the text itself
    // follows it unchanged.
    static std::size_t writeHead(const StatusReportPayload& report, char* head);
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_STATUSREPORTCODEC_H
