/*
 * Turns parsed command-line flags into a live NATS connection. CLI11 writes the values into the
 * members that addTo() binds, options() copies them into a NatsOptions, and both connect methods
 * pass that to one template that builds the connection. The parse has to come between addTo() and
 * the rest, since until then the members are empty. A caller sees failure as a null pointer, with
 * the message already printed.
 */
#include "tools/tap/ConnectionFlags.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <CLI/CLI.hpp>

namespace busport_tap {
namespace {

// A Connection made with `options`, or null with the failure reported.
template <typename Connection>
std::unique_ptr<Connection> connected(const NatsOptions& options) {
    // Only std::runtime_error counts as a failed connection; another kind of exception passes
    // through to the caller.
    try {
        return std::make_unique<Connection>(options);
    } catch (const std::runtime_error& error) {
        reportConnectionFailure(error.what());
        return nullptr;
    }
}

}  // namespace

void ConnectionFlags::addTo(CLI::App& command) {
    // Each option keeps a reference to its member, so this object must stay at the same address
    // until the parse is done.
    command.add_option("--server,-s", servers_,
                       "NATS server URL (repeatable); default $BUSPORT_NATS_URL, else "
                       "nats://127.0.0.1:4222");
    command.add_option("--user", user_, "user name");
    command.add_option("--password", password_, "password");
    command.add_option("--token", token_, "authentication token");
    command.add_option("--nkey", nkey_, "file holding a user's NKey seed");
    command.add_option("--creds", creds_, "credentials file (a user's JWT and seed)");
    command.add_option("--tlsca", tlsCa_, "CA certificate the server's certificate must be signed by (PEM)");
    command.add_option("--tlscert", tlsCert_, "client certificate (PEM)");
    command.add_option("--tlskey", tlsKey_, "client private key (PEM)");
}

NatsOptions ConnectionFlags::options(const std::string& name) const {
    NatsOptions options;
    options.servers = servers_;
    // A single --server is enough to make the environment variable ignored; the two are not
    // merged.
    if (options.servers.empty()) {
        // Read on the main thread, before the connection's threads start.
        const char* const fromEnvironment = std::getenv("BUSPORT_NATS_URL");  // NOLINT(concurrency-mt-unsafe)
        options.servers.emplace_back(fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment
                                                                                            : "nats://127.0.0.1:4222");
    }
    options.name = name;
    options.user = user_;
    options.password = password_;
    options.token = token_;
    options.nkeySeedFile = nkey_;
    options.credentialsFile = creds_;
    options.tlsCaFile = tlsCa_;
    options.tlsCertFile = tlsCert_;
    options.tlsKeyFile = tlsKey_;
    return options;
}

std::unique_ptr<NatsDispatcher> ConnectionFlags::connectDispatcher(const std::string& name) const {
    return connected<NatsDispatcher>(options(name));
}

std::unique_ptr<TapConnection> ConnectionFlags::connectTap(const std::string& name) const {
    return connected<TapConnection>(options(name));
}

// The error goes through %s because a % inside it would be read as a conversion if it were the
// format itself.
void reportConnectionFailure(const std::string& error) { std::fprintf(stderr, "busport-tap: %s\n", error.c_str()); }

}  // namespace busport_tap
