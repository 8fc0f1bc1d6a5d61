// OpaquePayload: a payload whose type the tap has no codec for, kept as the
// bytes it came as, so that it can be shown by type, size and first bytes.
//
// decode() is the wire format's decoder for types without a codec (see
// busport::detail::AnyPayloadDecoder); it never refuses a body.
//
// Thread safety: immutable once made.
#ifndef BUSPORT_TOOLS_TAP_OPAQUEPAYLOAD_H
#define BUSPORT_TOOLS_TAP_OPAQUEPAYLOAD_H

#include <string>
#include <string_view>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/ISerializable.h"

namespace busport_tap {

class OpaquePayload : public ISerializable {
public:
    OpaquePayload(std::string type, std::string body) : type_(std::move(type)), body_(std::move(body)) {}

    std::string getSerializableType() const override { return type_; }
    const std::string& body() const { return body_; }

    static boost::shared_ptr<ISerializable> decode(std::string_view type, std::string_view body);

private:
    std::string type_;
    std::string body_;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_OPAQUEPAYLOAD_H
