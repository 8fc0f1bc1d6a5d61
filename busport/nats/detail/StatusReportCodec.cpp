#include "busport/nats/detail/StatusReportCodec.h"

#include <cstdint>
#include <exception>

#include <boost/make_shared.hpp>

#include "busport/nats/detail/MsgpackFields.h"
#include "busport/payload/StatusReportPayload.h"

namespace busport {
namespace detail {

constexpr char StatusReportCodec::kType[];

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
    try {
        std::size_t offset = 0;
        const msgpack::object_handle handle =
            msgpack::unpack(body.data(), body.size(), offset, &referenceReceivedBytes, nullptr, receivedLimits());
        const msgpack::object& root = handle.get();
        if (offset != body.size() || root.type != msgpack::type::ARRAY || root.via.array.size < 2) {
            return boost::shared_ptr<ISerializable>();
        }
        std::int32_t code = 0;
        std::string message;
        if (!readInt32(root.via.array.ptr[0], code) || !readBytes(root.via.array.ptr[1], message)) {
            return boost::shared_ptr<ISerializable>();
        }
        return boost::make_shared<StatusReportPayload>(code, message);
    } catch (const std::exception&) {
        return boost::shared_ptr<ISerializable>();
    }
}

}  // namespace detail
}  // namespace busport
