/*
 * Maps each payload type name to an encoder and decoder pair, which the constructor and add store
 * and find looks up.
 */
#include "busport/nats/PayloadCodecRegistry.h"

#include <utility>

#include "busport/nats/detail/StatusReportCodec.h"

PayloadCodecRegistry::PayloadCodecRegistry() {
    using busport::detail::StatusReportCodec;
    // Stored like a host's own codec, so a later add under the same name replaces it.
    add(StatusReportCodec::kType, StatusReportCodec::Encoder(), &StatusReportCodec::decode);
}

PayloadCodecRegistry::PayloadCodecRegistry(const PayloadCodecRegistry& other) = default;

PayloadCodecRegistry& PayloadCodecRegistry::operator=(const PayloadCodecRegistry& other) = default;

PayloadCodecRegistry::~PayloadCodecRegistry() = default;

void PayloadCodecRegistry::add(const std::string& type, Encoder encoder, Decoder decoder) {
    // One missing function is enough to ignore the call: an earlier codec of the type then stays,
    // and whatever find returns has both functions set.
    if (!encoder || !decoder) {
        return;
    }
    codecs[type] = Codec{std::move(encoder), std::move(decoder)};
}

const PayloadCodecRegistry::Codec* PayloadCodecRegistry::find(const std::string& type) const {
    const auto found = codecs.find(type);
    return found == codecs.end() ? nullptr : &found->second;
}
