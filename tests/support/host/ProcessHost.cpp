// The process host: a Linux program that runs Linux programs for the
// Windows tests under Wine, which cannot start them themselves (a Windows
// program can neither fork and exec a Linux one nor signal it). The Windows
// ChildProcess asks for nats-server, openssl or the Linux peer over a TCP
// connection to 127.0.0.1, in the line protocol of ProcessHostProtocol.h;
// here each connection is served by a thread of its own that owns one
// ChildProcess, so every child dies with its connection, its thread and
// this program.
//
// Usage: busport_process_host PORT_FILE
//   listens on a free port of 127.0.0.1 and writes the port, with a newline,
//   to PORT_FILE (written to a temporary name and renamed, so that a reader
//   sees it whole); runs until it is killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineBuffer.h"
#include "tests/support/ProcessHostProtocol.h"

namespace {

using busport_test::ChildProcess;
using busport_test::ProcessHostProtocol;

// One connection: lines in, lines out.
class Connection {
public:
    explicit Connection(int socket) : socket_(socket) {}
    ~Connection() { ::close(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool readLine(std::string& line) {
        for (;;) {
            if (buffered_.take(line)) {
                return true;
            }
            char chunk[4096];
            const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return false;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    bool answer(const std::vector<std::string>& words) {
        const std::string line = ProcessHostProtocol::encode(words) + "\n";
        std::size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t put = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(put);
        }
        return true;
    }

private:
    const int socket_;
    busport_test::LineBuffer buffered_;
};

std::chrono::milliseconds millisecondsIn(const std::vector<std::string>& request) {
    return std::chrono::milliseconds(request.size() > 1 ? std::stol(request[1]) : 0);
}

// What one request asks of `process` (started by the first request).
std::vector<std::string> serve(const std::vector<std::string>& request, std::unique_ptr<ChildProcess>& process) {
    const std::string& command = request.empty() ? std::string() : request[0];
    if (command == "start") {
        if (process || request.size() < 4) {
            return {"error", "start comes once, with PIPE LOG PROGRAM"};
        }
        const std::vector<std::string> arguments(request.begin() + 4, request.end());
        process.reset(new ChildProcess(request[3], arguments, request[2], request[1] == "1"));
        return {"ok", std::to_string(process->pid())};
    }
    if (!process) {
        return {"error", "no process started"};
    }
    if (command == "running") {
        return {"ok", process->running() ? "1" : "0"};
    }
    if (command == "stop") {
        return {"ok", std::to_string(process->stop(millisecondsIn(request)))};
    }
    if (command == "kill") {
        return {"ok", std::to_string(process->kill())};
    }
    if (command == "pause") {
        process->pause();
        return {"ok"};
    }
    if (command == "resume") {
        process->resume();
        return {"ok"};
    }
    if (command == "readline") {
        std::string line;
        if (process->readLine(line, millisecondsIn(request))) {
            return {"ok", line};
        }
        return {"none"};
    }
    if (command == "wait") {
        return {"ok", std::to_string(process->waitForExit(millisecondsIn(request)))};
    }
    return {"error", "unknown request " + command};
}

void serveConnection(int socket) {
    Connection connection(socket);
    std::unique_ptr<ChildProcess> process;
    std::string line;
    while (connection.readLine(line)) {
        std::vector<std::string> answer;
        try {
            answer = serve(ProcessHostProtocol::decode(line), process);
        } catch (const std::exception& error) {
            answer = {"error", error.what()};
        }
        if (!connection.answer(answer)) {
            break;
        }
    }
    // The child is stopped here, by the thread that started it.
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("busport_process_host: cannot listen on 127.0.0.1");
        return 1;
    }
    const std::string portFile = argv[1];
    std::ofstream(portFile + ".partial") << ntohs(address.sin_port) << "\n";
    if (std::rename((portFile + ".partial").c_str(), portFile.c_str()) != 0) {
        std::perror("busport_process_host: cannot write the port file");
        return 1;
    }
    for (;;) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        std::thread(serveConnection, socket).detach();
    }
}
