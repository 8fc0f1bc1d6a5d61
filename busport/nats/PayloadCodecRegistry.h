// PayloadCodecRegistry: how payloads travel between processes.
//
// A payload is an ISerializable known by its getSerializableType() name. To
// cross a process boundary it is written as that name plus a body of bytes,
// and rebuilt on arrival by the codec registered under the name. The
// registry starts with the codec of "StatusReport" (StatusReportPayload: its
// code and message); a host adds codecs for its own payload types before it
// hands the registry to a NatsDispatcher (in NatsOptions). A message whose
// payload type has no codec is refused when published and dropped when it
// arrives.
//
// Codecs: an encoder writes the payload's body into `body` (empty on entry)
// and returns false when it cannot (the payload is not of the class it
// expects, say); the publish is then refused. A decoder rebuilds a payload
// from a body that came from another process, so from untrusted bytes: it
// returns an empty pointer for a body it does not accept, and the message is
// dropped. Exceptions from either are caught and handled alike.
//
// Ownership: the registry owns copies of its codecs; a copy of the registry
// copies them. Thread safety: const operations may run on any number of
// threads at once (a dispatcher encodes and decodes on many); add must not
// overlap any other use.
#ifndef BUSPORT_NATS_PAYLOADCODECREGISTRY_H
#define BUSPORT_NATS_PAYLOADCODECREGISTRY_H

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/interfaces/ISerializable.h"

class BUSPORT_NATS_EXPORT PayloadCodecRegistry {
public:
    typedef std::function<bool(const ISerializable& payload, std::string& body)> Encoder;
    typedef std::function<boost::shared_ptr<ISerializable>(std::string_view body)> Decoder;

    struct Codec {
        Encoder encode;
        Decoder decode;
    };

    // Knows "StatusReport".
    PayloadCodecRegistry();
    PayloadCodecRegistry(const PayloadCodecRegistry& other);
    PayloadCodecRegistry& operator=(const PayloadCodecRegistry& other);
    ~PayloadCodecRegistry();

    // Registers the codec of payloads named `type`, replacing an earlier one.
    // Empty functions are not registered.
    void add(const std::string& type, Encoder encoder, Decoder decoder);

    // The codec of `type`, or null. The pointer is valid until the registry
    // is changed or destroyed.
    const Codec* find(const std::string& type) const;

private:
    std::unordered_map<std::string, Codec> codecs;
};

#endif  // BUSPORT_NATS_PAYLOADCODECREGISTRY_H
