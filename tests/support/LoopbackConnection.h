// LoopbackConnection: a TCP connection to a port of 127.0.0.1, for the test
// helpers that talk to servers themselves (a readiness check, a monitoring
// request, the process host of the Windows tests). POSIX sockets, or
// Winsock on Windows (started once per process, on first use).
//
// Thread safety: one object is used by one thread at a time.
#ifndef BUSPORT_TESTS_SUPPORT_LOOPBACKCONNECTION_H
#define BUSPORT_TESTS_SUPPORT_LOOPBACKCONNECTION_H

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace busport_test {

class LoopbackConnection {
public:
    // Connects to `port`; connected() says whether that worked.
    explicit LoopbackConnection(int port) {
#ifdef _WIN32
        static const bool started = [] {
            WSADATA data;
            return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        if (!started) {
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
        if (socket_ == kNone) {
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            closeSocket();
        }
    }
    ~LoopbackConnection() { closeSocket(); }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool connected() const { return socket_ != kNone; }

    // Sends all of `bytes`; false when the connection failed.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (connected() && sent < bytes.size()) {
#ifdef _WIN32
            const int put = ::send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
#else
            const ssize_t put = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
#endif
            if (put <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(put);
        }
        return connected();
    }

    // Appends what arrives next to `bytes`; false at the end of the stream
    // or on an error.
    bool receive(std::string& bytes) {
        if (!connected()) {
            return false;
        }
        char chunk[4096];
#ifdef _WIN32
        const int got = ::recv(socket_, chunk, static_cast<int>(sizeof chunk), 0);
#else
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
#endif
        if (got <= 0) {
            return false;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket kNone = INVALID_SOCKET;
#else
    using Socket = int;
    static constexpr Socket kNone = -1;
#endif

    void closeSocket() {
        if (socket_ != kNone) {
#ifdef _WIN32
            ::closesocket(socket_);
#else
            ::close(socket_);
#endif
            socket_ = kNone;
        }
    }

    Socket socket_ = kNone;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_LOOPBACKCONNECTION_H
