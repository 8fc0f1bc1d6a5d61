/*
 * Copies type and body into the payload, so it does not depend on the caller's buffers.
 */
#include "tools/tap/OpaquePayload.h"

#include <boost/make_shared.hpp>

namespace busport_tap {

boost::shared_ptr<ISerializable> OpaquePayload::decode(std::string_view type, std::string_view body) {
    return boost::make_shared<OpaquePayload>(std::string(type), std::string(body));
}

}  // namespace busport_tap
