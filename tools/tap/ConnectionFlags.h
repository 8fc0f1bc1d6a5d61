// ConnectionFlags: the NATS connection settings every busport-tap
// subcommand takes, named as the `nats` command-line tool names them.
//
// addTo() registers the flags on a subcommand; the parsed values stay in
// this object, which must outlive the parse. options() turns them into the
// NatsOptions a dispatcher or the tap's own connection is made with.
//
// Thread safety: none of its own; the tap parses and reads it on its main
// thread.
#ifndef BUSPORT_TOOLS_TAP_CONNECTIONFLAGS_H
#define BUSPORT_TOOLS_TAP_CONNECTIONFLAGS_H

#include <memory>
#include <string>
#include <vector>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/NatsOptions.h"
#include "tools/tap/TapConnection.h"

namespace CLI {
class App;
}

namespace busport_tap {

class ConnectionFlags {
public:
    void addTo(CLI::App& command);

    // The settings for a connection named `name`. Without --server, the
    // server is $BUSPORT_NATS_URL, or nats://127.0.0.1:4222 when that is
    // unset or empty.
    NatsOptions options(const std::string& name) const;

    // A dispatcher connected with options(name); null, with the failure
    // reported (reportConnectionFailure), when it cannot connect.
    std::unique_ptr<NatsDispatcher> connectDispatcher(const std::string& name) const;
    // The tap's own connection, the same way.
    std::unique_ptr<TapConnection> connectTap(const std::string& name) const;

private:
    std::vector<std::string> servers_;
    std::string user_;
    std::string password_;
    std::string token_;
    std::string nkey_;
    std::string creds_;
    std::string tlsCa_;
    std::string tlsCert_;
    std::string tlsKey_;
};

// The one line a failed connection prints on standard error: the client's
// words (which name the servers without their credentials) after the tap's
// name. The exit status that goes with it.
constexpr int kConnectionFailed = 2;
void reportConnectionFailure(const std::string& error);

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_CONNECTIONFLAGS_H
