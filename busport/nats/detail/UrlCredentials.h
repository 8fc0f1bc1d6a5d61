// Server URLs as they may be shown: in log lines, error texts and
// NatsDispatcher::connectedUrl().
//
// Internal to busport::nats (compiled into its tests). A host may write
// credentials into a server URL ("nats://user:password@host:4222", or a
// token alone before the '@'), and the NATS client hands URLs back with the
// credentials in them, rebuilt in its own way. The client takes everything
// after the scheme up to the last '@' as the user information, so a password
// may itself hold '@', ':' or '/'; with an empty user it rebuilds the URL
// with no '@' at all (":password" runs straight into the host), so that the
// credentials cannot be cut out of such a URL by looking at it alone.
//
// Thread safety: pure functions.
#ifndef BUSPORT_NATS_DETAIL_URLCREDENTIALS_H
#define BUSPORT_NATS_DETAIL_URLCREDENTIALS_H

#include <string>
#include <string_view>
#include <vector>

namespace busport {
namespace detail {

// `url` without its user information: the scheme, if any, and what follows
// the last '@' after it.
std::string withoutCredentials(std::string_view url);

// The server of `connectedUrl`, a URL as the client hands it back, shown
// without credentials. `knownServers` are the client's own list of the
// servers it knows, which carries none: the longest one whose host and port
// end `connectedUrl` is the answer. Failing that, `connectedUrl` cut at its
// last '@'; and when there is no '@' but the user information may be there
// all the same (the text after the scheme starts with ':'), only the scheme
// and "(hidden)".
std::string shownServerUrl(std::string_view connectedUrl, const std::vector<std::string>& knownServers);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_URLCREDENTIALS_H
