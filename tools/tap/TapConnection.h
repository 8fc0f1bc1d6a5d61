// TapConnection: the tap's own NATS connection, for the subcommands that
// watch subjects no dispatcher subscribes to (sub) or ask on a subject of
// their own (stats). It is made with the same client options as a
// NatsDispatcher's (busport::detail::clientOptionsFor), so the connection
// flags mean the same here.
//
// Ownership: owns the connection; the subscriptions made on it must be
// destroyed first. Thread safety: the client's: any thread may use
// connection(); construction and destruction on one thread.
#ifndef BUSPORT_TOOLS_TAP_TAPCONNECTION_H
#define BUSPORT_TOOLS_TAP_TAPCONNECTION_H

#include <string>

#include <nats/nats.h>

#include "busport/nats/NatsOptions.h"
#include "busport/nats/detail/NatsClient.h"

namespace busport_tap {

class TapConnection {
public:
    // Connects to one of the servers. Throws std::runtime_error with the
    // client's words and the servers without their credentials.
    explicit TapConnection(const NatsOptions& options);

    natsConnection* connection() const { return connection_.get(); }
    // The server connected to, without credentials.
    std::string url() const;

private:
    busport::detail::ConnectionHandle connection_;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_TAPCONNECTION_H
