// NatsClient: the NATS C client's objects, each owned by one handle, and the
// rule for the closures its callbacks are handed.
//
// Internal to busport::nats. Every natsOptions, natsConnection and
// natsSubscription the dispatcher makes is held by a std::unique_ptr whose
// deleter is the client's destroy function, so that no path, a throw
// included, can leak one or destroy it twice. Destroying a subscription's
// handle only frees the client's object; ending the subscription on the
// server (natsSubscription_Unsubscribe) or the connection
// (natsConnection_Close) is said where it happens.
//
// The closure of a callback is different: the client may still call with it
// after the handle has gone, from its own threads, until it confirms that it
// will not (a subscription's completion callback, the connection's closed
// callback). ClientClosure holds that rule.
//
// Thread safety: the handles and ClientClosure need external
// synchronisation; the functions are safe from any thread.
#ifndef BUSPORT_NATS_DETAIL_NATSCLIENT_H
#define BUSPORT_NATS_DETAIL_NATSCLIENT_H

#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "busport/nats/NatsOptions.h"

namespace busport {
namespace detail {

struct ClientDeleter {
    void operator()(natsOptions* options) const noexcept { natsOptions_Destroy(options); }
    void operator()(natsConnection* connection) const noexcept { natsConnection_Destroy(connection); }
    void operator()(natsSubscription* subscription) const noexcept { natsSubscription_Destroy(subscription); }
};

using OptionsHandle = std::unique_ptr<natsOptions, ClientDeleter>;
using ConnectionHandle = std::unique_ptr<natsConnection, ClientDeleter>;
using SubscriptionHandle = std::unique_ptr<natsSubscription, ClientDeleter>;

// The closure of a client's callbacks, a T made here and handed to the
// client as their void* argument. It lives until the client confirms the end
// of the callbacks that use it:
//  - while not handed over (the client refused the callback, or never took
//    it), it goes with this object;
//  - handOver(): the client has taken it for callbacks that end with a
//    confirmation callback of their own (a subscription's completion
//    callback); that callback takes it back with reclaim(), which frees it;
//  - confirmed(): the client has confirmed the end (the connection's closed
//    callback has run); it goes with this object;
//  - leaveToClient(): the client has not confirmed the end, in time or at
//    all, and a callback may still come with it: it is never freed.
template <typename T>
class ClientClosure {
public:
    ClientClosure() = default;
    explicit ClientClosure(std::unique_ptr<T> value) noexcept : value_(std::move(value)) {}

    T* get() const noexcept { return value_.get(); }

    T* handOver() noexcept { return value_.release(); }
    static std::unique_ptr<T> reclaim(void* closure) noexcept { return std::unique_ptr<T>(static_cast<T*>(closure)); }

    void confirmed() noexcept { value_.reset(); }
    void leaveToClient() noexcept { static_cast<void>(value_.release()); }

    // The closure a callback was called with.
    static T& of(void* closure) noexcept { return *static_cast<T*>(closure); }

private:
    std::unique_ptr<T> value_;
};

// Writes one line through the default Logger, with the library's prefix.
void logLine(const std::string& line);

// The client's own words for a failure: its status text and, when it says
// more, the text of its last error on this thread (without the source
// position the client puts in front).
std::string clientError(natsStatus status);
// The same with the client's last error as read on the thread that made the
// failed call (null or empty when it said nothing more).
std::string clientError(natsStatus status, const char* lastError);

// Throws std::runtime_error, with the client's words, when `status` says a
// client call failed; `what` says what was being done.
void requireClient(natsStatus status, const char* what);

// The URL of the server `connection` is connected to, without credentials;
// empty when none.
std::string connectedServerUrl(natsConnection* connection);

// The servers of NatsOptions::servers, without credentials, for an error
// text.
std::string serverList(const std::vector<std::string>& servers);

// The client's options for `options`: servers, credentials (an NKey seed or
// credentials file among them), TLS, timeouts, reconnects and pings, no
// echo, a delivery thread per subscription. The connection's callbacks are
// the caller's to add. Throws std::runtime_error when the client refuses
// one, or a seed file cannot be used (see CredentialFiles.h).
OptionsHandle clientOptionsFor(const NatsOptions& options);

// Connects with `client`, the client's options made for `options`, and
// returns the new connection, the caller's to destroy. Throws
// std::runtime_error, naming the servers without credentials and giving the
// client's words, when the client cannot connect.
natsConnection* connectOrThrow(natsOptions* client, const NatsOptions& options);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_NATSCLIENT_H
