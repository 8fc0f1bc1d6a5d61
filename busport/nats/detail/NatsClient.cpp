#include "busport/nats/detail/NatsClient.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "busport/interfaces/Logger.h"
#include "busport/nats/detail/CredentialFiles.h"
#include "busport/nats/detail/UrlCredentials.h"

namespace busport {
namespace detail {

void logLine(const std::string& line) { Logger::getDefaultInstance()->logError("busport nats: " + line); }

std::string clientError(natsStatus status) {
    natsStatus lastStatus = NATS_OK;
    return clientError(status, nats_GetLastError(&lastStatus));
}

std::string clientError(natsStatus status, const char* lastError) {
    std::string text = natsStatus_GetText(status);
    std::string_view last = lastError != nullptr ? lastError : "";
    if (!last.empty() && last.front() == '(') {
        const std::size_t end = last.find("): ");
        if (end != std::string_view::npos) {
            last.remove_prefix(end + 3);
        }
    }
    if (!last.empty() && last != text) {
        text += ": ";
        text += last;
    }
    return text;
}

void requireClient(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::runtime_error(std::string("busport nats: ") + what + ": " + clientError(status));
    }
}

// The client's text carries the credentials, in a form that cannot always be
// cut apart, and its list of servers carries none: the server is named from
// that list.
std::string connectedServerUrl(natsConnection* connection) {
    char url[512];
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK || url[0] == '\0') {
        return std::string();
    }
    std::vector<std::string> known;
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection, &servers, &count) == NATS_OK) {
        for (int i = 0; i < count; ++i) {
            known.emplace_back(servers[i]);
            std::free(servers[i]);
        }
        std::free(static_cast<void*>(servers));
    }
    return shownServerUrl(url, known);
}

std::string serverList(const std::vector<std::string>& servers) {
    if (servers.empty()) {
        return "the default server";
    }
    std::string list;
    for (const std::string& server : servers) {
        list += (list.empty() ? "" : ", ") + withoutCredentials(server);
    }
    return list;
}

OptionsHandle clientOptionsFor(const NatsOptions& options) {
    natsOptions* made = nullptr;
    requireClient(natsOptions_Create(&made), "cannot make the client's options");
    OptionsHandle handle(made);
    natsOptions* const client = handle.get();
    if (!options.servers.empty()) {
        std::vector<const char*> urls;
        urls.reserve(options.servers.size());
        for (const std::string& server : options.servers) {
            urls.push_back(server.c_str());
        }
        requireClient(natsOptions_SetServers(client, urls.data(), static_cast<int>(urls.size())),
                      "invalid server list");
    }
    if (!options.name.empty()) {
        requireClient(natsOptions_SetName(client, options.name.c_str()), "invalid connection name");
    }
    if (!options.user.empty() || !options.password.empty()) {
        requireClient(natsOptions_SetUserInfo(client, options.user.c_str(), options.password.c_str()),
                      "invalid user information");
    }
    if (!options.token.empty()) {
        requireClient(natsOptions_SetToken(client, options.token.c_str()), "invalid token");
    }
    if (!options.nkeySeedFile.empty() && !options.credentialsFile.empty()) {
        throw std::runtime_error("busport nats: set nkeySeedFile or credentialsFile, not both");
    }
    if (!options.nkeySeedFile.empty()) {
        warnIfOthersCanRead(options.nkeySeedFile, "NKey seed file");
        const std::string publicKey = userPublicKeyOfSeedFile(options.nkeySeedFile);
        requireClient(natsOptions_SetNKeyFromSeed(client, publicKey.c_str(), options.nkeySeedFile.c_str()),
                      "cannot use the NKey seed file");
    }
    if (!options.credentialsFile.empty()) {
        warnIfOthersCanRead(options.credentialsFile, "credentials file");
        checkCredentialsFile(options.credentialsFile);
        requireClient(natsOptions_SetUserCredentialsFromFiles(client, options.credentialsFile.c_str(), nullptr),
                      "cannot use the credentials file");
    }
    if (!options.tlsCaFile.empty() || !options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
        requireClient(natsOptions_SetSecure(client, true), "cannot turn TLS on");
    }
    if (!options.tlsCaFile.empty()) {
        requireClient(natsOptions_LoadCATrustedCertificates(client, options.tlsCaFile.c_str()),
                      "cannot load the TLS CA file");
    }
    if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
        requireClient(
            natsOptions_LoadCertificatesChain(client, options.tlsCertFile.c_str(), options.tlsKeyFile.c_str()),
            "cannot load the TLS certificate and key");
    }
    // Publishing and subscribing on one connection, with no echo, is what
    // keeps a process's own messages from coming back to it.
    requireClient(natsOptions_SetNoEcho(client, true), "cannot set no-echo");
    // A delivery thread per subscription: with the client's shared pool a
    // callback blocked in a request would hold up the reply it waits for.
    requireClient(natsOptions_UseGlobalMessageDelivery(client, false), "cannot set the delivery threads");
    // The server would answer a request nobody elsewhere subscribes to with
    // an empty "no responders" message on the reply inbox; requests answered
    // in this process alone are normal here, and a request nobody answers
    // ends by its timeout.
    requireClient(natsOptions_DisableNoResponders(client, true), "cannot turn off no-responders messages");
    requireClient(natsOptions_SetAllowReconnect(client, true), "cannot allow reconnects");
    requireClient(natsOptions_SetMaxReconnect(client, -1), "cannot set unlimited reconnects");
    requireClient(natsOptions_SetReconnectWait(client, options.reconnectWaitMilliseconds), "invalid reconnect wait");
    requireClient(natsOptions_SetReconnectBufSize(client, options.reconnectBufferBytes),
                  "invalid reconnect buffer size");
    requireClient(natsOptions_SetTimeout(client, options.connectTimeoutMilliseconds), "invalid connect timeout");
    // Without a write deadline a write to a hung server blocks while it holds
    // the connection's lock, and with it every publish, request and flush of
    // the process; with it the write fails in time and the client takes the
    // connection for lost.
    if (options.writeDeadlineMilliseconds > 0) {
        requireClient(natsOptions_SetWriteDeadline(client, options.writeDeadlineMilliseconds),
                      "invalid write deadline");
    }
    // The pings are what notice a server that hangs while nothing is written
    // to it; the client's defaults (two minutes, two pings) would leave a
    // hung node in use for minutes.
    const NatsOptions defaults;
    requireClient(
        natsOptions_SetPingInterval(client, options.pingIntervalMilliseconds > 0 ? options.pingIntervalMilliseconds
                                                                                 : defaults.pingIntervalMilliseconds),
        "invalid ping interval");
    requireClient(
        natsOptions_SetMaxPingsOut(client, options.maxPingsOut > 0 ? options.maxPingsOut : defaults.maxPingsOut),
        "invalid number of missed pings");
    return handle;
}

natsConnection* connectOrThrow(natsOptions* client, const NatsOptions& options) {
    natsConnection* made = nullptr;
    natsStatus connected = natsConnection_Connect(&made, client);
    // The NATS client (3.4.1 at least) sends no signature of the server's
    // nonce when the signature's first byte is zero, one connect in 256,
    // and the server refuses it. The nonce is new on every connect, so one
    // more attempt tells that apart from a user the server really refuses.
    // On a reconnect the client makes its next attempt by itself.
    if (connected == NATS_CONNECTION_AUTH_FAILED &&
        (!options.nkeySeedFile.empty() || !options.credentialsFile.empty())) {
        connected = natsConnection_Connect(&made, client);
    }
    if (connected != NATS_OK) {
        throw std::runtime_error("busport nats: cannot connect to " + serverList(options.servers) + ": " +
                                 clientError(connected));
    }
    return made;
}

}  // namespace detail
}  // namespace busport
