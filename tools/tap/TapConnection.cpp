#include "tools/tap/TapConnection.h"

#include <stdexcept>

namespace busport_tap {

TapConnection::TapConnection(const NatsOptions& options) {
    const busport::detail::OptionsHandle client = busport::detail::clientOptionsFor(options);
    // One delivery thread for every subscription (the client's shared
    // pool, of one thread unless told otherwise), unlike a dispatcher's
    // thread per subscription: the tap's callbacks never block, and so a
    // request and its reply, which come on different subscriptions, are
    // handed on in the order they arrived.
    busport::detail::requireClient(natsOptions_UseGlobalMessageDelivery(client.get(), true),
                                   "cannot set the delivery thread");
    natsConnection* made = nullptr;
    natsStatus status = natsConnection_Connect(&made, client.get());
    // The client sends no signature of the server's nonce when its first
    // byte is zero (one connect in 256), and the server refuses it: with an
    // NKey, one more attempt tells that apart from a refused user, as the
    // dispatcher does.
    if (status == NATS_CONNECTION_AUTH_FAILED && (!options.nkeySeedFile.empty() || !options.credentialsFile.empty())) {
        status = natsConnection_Connect(&made, client.get());
    }
    if (status != NATS_OK) {
        throw std::runtime_error("busport nats: cannot connect to " + busport::detail::serverList(options.servers) +
                                 ": " + busport::detail::clientError(status));
    }
    connection_.reset(made);
}

std::string TapConnection::url() const { return busport::detail::connectedServerUrl(connection_.get()); }

}  // namespace busport_tap
