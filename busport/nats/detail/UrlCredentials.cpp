#include "busport/nats/detail/UrlCredentials.h"

#include <cstddef>

namespace busport {
namespace detail {

namespace {

// Where the part after the scheme starts (0 without a scheme).
std::size_t afterScheme(std::string_view url) {
    const std::size_t scheme = url.find("://");
    return scheme == std::string_view::npos ? 0 : scheme + 3;
}

// The host and port of a URL without credentials: what follows the scheme.
std::string_view hostAndPort(std::string_view url) { return url.substr(afterScheme(url)); }

}  // namespace

std::string withoutCredentials(std::string_view url) {
    const std::size_t hostStart = afterScheme(url);
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < hostStart) {
        return std::string(url);
    }
    return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
}

std::string shownServerUrl(std::string_view connectedUrl, const std::vector<std::string>& knownServers) {
    const std::size_t start = afterScheme(connectedUrl);
    const std::string* best = nullptr;
    std::size_t bestLength = 0;
    for (const std::string& server : knownServers) {
        const std::string_view host = hostAndPort(server);
        if (host.empty() || host.size() <= bestLength || host.size() > connectedUrl.size() - start) {
            continue;
        }
        if (connectedUrl.substr(connectedUrl.size() - host.size()) == host) {
            best = &server;
            bestLength = host.size();
        }
    }
    if (best != nullptr) {
        return withoutCredentials(*best);
    }
    if (connectedUrl.rfind('@') == std::string_view::npos && start < connectedUrl.size() &&
        connectedUrl[start] == ':') {
        return std::string(connectedUrl.substr(0, start)) + "(hidden)";
    }
    return withoutCredentials(connectedUrl);
}

}  // namespace detail
}  // namespace busport
