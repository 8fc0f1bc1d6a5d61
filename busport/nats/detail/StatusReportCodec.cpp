/*
 * Converts a StatusReportPayload to and from a two-element msgpack array of code and message. The
 * encoder builds the small head in a stack buffer through writeHead and appends the message text
 * after it; decode checks the array's shape before it builds a new payload.
 */
#include "busport/nats/detail/StatusReportCodec.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/make_shared.hpp>

#include "busport/nats/detail/MsgpackFields.h"
#include "busport/nats/detail/ShallowParse.h"
#include "busport/payload/StatusReportPayload.h"

namespace busport {
namespace detail {

// pack_bin writes only the length header, so the body is complete once exactly that many text
// bytes follow. Code 7 with message "ok" gives a head of 4 bytes: 92 07 c4 02. The longest head is
// 1 + 5 + 5 = 11 bytes, within kMostHeadBytes.
std::size_t StatusReportCodec::writeHead(const StatusReportPayload& report, char* head) {
    MemoryWriter writer(head);
    Packer packer(writer);
    packer.pack_array(2);
    packer.pack_int32(report.getCode());
    packer.pack_bin(static_cast<std::uint32_t>(report.getMessageView().size()));
    return static_cast<std::size_t>(writer.end() - head);
}

bool StatusReportCodec::Encoder::operator()(const ISerializable& payload, std::string& body) const {
    const auto* report = dynamic_cast<const StatusReportPayload*>(&payload);
    if (report == nullptr) {
        return false;
    }
    char head[kMostHeadBytes];
    const std::size_t headSize = writeHead(*report, head);
    const std::string_view message = report->getMessageView();
    body.reserve(headSize + message.size());
    body.assign(head, headSize);
    body.append(message.data(), message.size());
    return true;
}

boost::shared_ptr<ISerializable> StatusReportCodec::decode(std::string_view body) {
    ShallowParse<2> parse;
    std::int32_t code = 0;
    std::string_view message;
    // The order matters: the root is examined only after a successful parse, and items 0 and 1
    // only once the array is known to have them.
    if (parse.parse(body.data(), body.size()) != ShallowParse<2>::Result::Parsed ||
        parse.root().type != msgpack::type::ARRAY || parse.root().via.array.size < 2 ||
        !readInt32(parse.item(0), code) || !readBytesView(parse.item(1), message)) {
        return boost::shared_ptr<ISerializable>();
    }
    // The text is copied once, into a string the payload takes over.
    return boost::make_shared<StatusReportPayload>(code, std::string(message));
}

}  // namespace detail
}  // namespace busport
