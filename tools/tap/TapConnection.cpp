#include "tools/tap/TapConnection.h"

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
    connection_.reset(busport::detail::connectOrThrow(client.get(), options));
}

std::string TapConnection::url() const { return busport::detail::connectedServerUrl(connection_.get()); }

}  // namespace busport_tap
