/*
 * Turns payloads into byte bodies and back, through a map from type name to an encoder and decoder
 * pair. The constructor puts the built-in status report codec into that map through the same add
 * that hosts use, so a later add under that name replaces it. Encoder and decoder must agree on
 * field order, since the body carries no field names.
 */
#include "busport/nats/PayloadCodecRegistry.h"

#include <cstdint>
#include <exception>
#include <utility>

#include <boost/make_shared.hpp>

#include "busport/nats/detail/MsgpackFields.h"
#include "busport/payload/StatusReportPayload.h"

namespace {

const char kStatusReportType[] = "StatusReport";

// A StatusReport's body: [code, message].
bool encodeStatusReport(const ISerializable& payload, std::string& body) {
    const auto* report = dynamic_cast<const StatusReportPayload*>(&payload);
    if (report == nullptr) {
        return false;
    }
    const std::string message = report->getMessage();
    // The writer does no bounds check, so this sum must cover the longest encoding; a new field
    // needs its room added here. With code 7 and a 10-byte message it reserves 5 + 9 + 5 + 10 = 29
    // bytes, and finish cuts that to the 14 written.
    busport::detail::StringWriter writer(body, busport::detail::kArrayHeaderSize + busport::detail::kIntegerSize +
                                                   busport::detail::kBytesHeaderSize + message.size());
    busport::detail::Packer packer(writer);
    packer.pack_array(2);
    packer.pack_int32(report->getCode());
    busport::detail::packBytes(packer, message);
    writer.finish();
    return true;
}

// Fields after the message are skipped: a later writer may add some.
boost::shared_ptr<ISerializable> decodeStatusReport(std::string_view body) {
    try {
        std::size_t offset = 0;
        const msgpack::object_handle handle =
            msgpack::unpack(body.data(), body.size(), offset, &busport::detail::referenceReceivedBytes, nullptr,
                            busport::detail::receivedLimits());
        const msgpack::object& root = handle.get();
        // Bytes left over after the array are refused, and the size check must come before
        // elements 0 and 1 are read.
        if (offset != body.size() || root.type != msgpack::type::ARRAY || root.via.array.size < 2) {
            return boost::shared_ptr<ISerializable>();
        }
        std::int32_t code = 0;
        std::string message;
        if (!busport::detail::readInt32(root.via.array.ptr[0], code) ||
            !busport::detail::readBytes(root.via.array.ptr[1], message)) {
            return boost::shared_ptr<ISerializable>();
        }
        return boost::make_shared<StatusReportPayload>(code, message);
    } catch (const std::exception&) {
        return boost::shared_ptr<ISerializable>();
    }
}

}  // namespace

PayloadCodecRegistry::PayloadCodecRegistry() { add(kStatusReportType, &encodeStatusReport, &decodeStatusReport); }

PayloadCodecRegistry::PayloadCodecRegistry(const PayloadCodecRegistry& other) = default;

PayloadCodecRegistry& PayloadCodecRegistry::operator=(const PayloadCodecRegistry& other) = default;

PayloadCodecRegistry::~PayloadCodecRegistry() = default;

void PayloadCodecRegistry::add(const std::string& type, Encoder encoder, Decoder decoder) {
    if (!encoder || !decoder) {
        return;
    }
    codecs[type] = Codec{std::move(encoder), std::move(decoder)};
}

const PayloadCodecRegistry::Codec* PayloadCodecRegistry::find(const std::string& type) const {
    // Looking up with find rather than [] inserts nothing for an unknown name, which keeps
    // concurrent lookups free of writes.
    const auto found = codecs.find(type);
    return found == codecs.end() ? nullptr : &found->second;
}
