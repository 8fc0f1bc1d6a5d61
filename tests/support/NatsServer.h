// NatsServer: a real nats-server on 127.0.0.1 that a test starts and stops.
//
// Each server gets a scratch directory of its own (its log, its ports file,
// and any file a test writes there, certificates or a configuration). It
// listens on a free port the server picks itself (-p -1) unless the test
// names one: the port is read from the ports file the server writes into its
// directory (read until complete: it is not written at once), and the server
// counts as ready when a TCP connect to it succeeds. stop() sends SIGINT, on
// which the server exits cleanly (SIGTERM makes it exit with status 1).
// pause() and resume() send SIGSTOP and SIGCONT: a paused server keeps its
// connections open and answers nothing, as a hung server or a partition
// looks to its clients. Stopping or destroying a paused server resumes it
// first, so that it can take its SIGINT.
//
// On Windows (the tests under Wine) the server is a Linux process that the
// process host runs (see tests/support/windows/ChildProcess.h); its
// directory is a Linux path, which the test reaches through Wine's drive for
// the Linux file system.
//
// A missing nats-server, or one that does not come up within the bounded
// wait, throws std::runtime_error: the test fails, it does not skip.
//
// Thread safety: one object is used by one thread at a time.
#ifndef BUSPORT_TESTS_SUPPORT_NATSSERVER_H
#define BUSPORT_TESTS_SUPPORT_NATSSERVER_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/BecomesTrue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackConnection.h"
#include "tests/support/TemporaryDirectory.h"

namespace busport_test {

class NatsServer {
public:
    // Starts a server with `arguments` added to the ones that bind it to
    // 127.0.0.1, on `port` (or a free one for -1), and with `configuration`
    // as its configuration file when it is not empty.
    explicit NatsServer(std::vector<std::string> arguments = {}, int port = -1, const std::string& configuration = "")
        : arguments_(std::move(arguments)),
          configured_(!configuration.empty()),
          directory_(makeTemporaryDirectory("busport-nats")) {
        if (configured_) {
            std::ofstream(directory_ + "/server.conf") << configuration << "\n";
        }
        start(port);
    }
    ~NatsServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    int port() const { return port_; }
    // The cluster port, when the server was started with --cluster.
    int clusterPort() const { return clusterPort_; }
    // The monitoring port, when the server was started with -m -1.
    int monitoringPort() const { return monitoringPort_; }
    std::string url(const std::string& scheme = "nats") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    const std::string& directory() const { return directory_; }
    bool running() { return process_ && process_->running(); }

    // Stops the server cleanly (SIGINT), or at once (SIGKILL).
    void stop() {
        if (process_) {
            resume();
            process_->stop();
            process_.reset();
        }
    }
    void kill() {
        if (process_) {
            process_->kill();
            process_.reset();
            paused_ = false;
        }
    }
    // Freezes the running server (SIGSTOP), and lets it go on (SIGCONT).
    // pause() returns once every thread of the server has stopped: the
    // signal takes effect only as each thread is next scheduled, and on a
    // loaded machine a server could otherwise still route what a test sends
    // right after pausing it. Throws std::runtime_error when the server does
    // not stop within the bounded wait.
    void pause() {
        if (process_ && !paused_) {
            paused_ = true;
            process_->pause();
        }
    }
    void resume() {
        if (process_ && paused_) {
            process_->resume();
        }
        paused_ = false;
    }

    // Starts the stopped server again on the port it had.
    void restart() {
        stop();
        start(port_);
    }

    // The body of an HTTP GET of `path` from the monitoring port ("" on
    // failure), for the server's own counters (/subsz, /connz).
    std::string monitor(const std::string& path) const {
        LoopbackConnection connection(monitoringPort_);
        if (!connection.send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
            return std::string();
        }
        std::string response;
        while (connection.receive(response)) {
        }
        const std::size_t body = response.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : response.substr(body + 4);
    }

    // A number field of the server's JSON answer to `path`, or -1.
    long monitorNumber(const std::string& path, const std::string& field) const {
        const std::string body = monitor(path);
        const std::size_t at = body.find("\"" + field + "\":");
        if (at == std::string::npos) {
            return -1;
        }
        return std::strtol(body.c_str() + at + field.size() + 3, nullptr, 10);
    }

    // The last lines of the server's log, for failure messages.
    std::string logTail() const {
        std::ifstream log(directory_ + "/server.log");
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(log, line)) {
            lines.push_back(line);
        }
        std::string tail;
        for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
            tail += lines[i] + "\n";
        }
        return tail;
    }

private:
    // The port of the first URL listed under `key` in the ports file, or -1.
    static int portIn(const std::string& ports, const std::string& key) {
        const std::size_t list = ports.find("\"" + key + "\":[\"");
        if (list == std::string::npos) {
            return -1;
        }
        const std::size_t end = ports.find('"', list + key.size() + 5);
        const std::size_t colon = ports.rfind(':', end);
        if (end == std::string::npos || colon == std::string::npos || colon < list) {
            return -1;
        }
        return std::atoi(ports.c_str() + colon + 1);
    }

    void start(int port) {
        std::vector<std::string> arguments = {"-a",      "127.0.0.1", "-p", std::to_string(port), "--ports_file_dir",
                                              directory_};
        if (configured_) {
            arguments.push_back("-c");
            arguments.push_back(directory_ + "/server.conf");
        }
        arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
        process_.reset(new ChildProcess("nats-server", arguments, directory_ + "/server.log"));
        const std::string portsFile = directory_ + "/nats-server_" + std::to_string(process_->pid()) + ".ports";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const bool wantsCluster = hasArgument("--cluster");
        const bool wantsMonitoring = hasArgument("-m");
        for (;;) {
            if (!process_->running()) {
                throw std::runtime_error("nats-server exited at start; its log:\n" + logTail());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("nats-server did not come up; its log:\n" + logTail());
            }
            std::ifstream file(portsFile);
            std::stringstream text;
            text << file.rdbuf();
            const std::string ports = text.str();
            // Complete once the JSON closes and every port asked for is in it.
            const int clientPort = portIn(ports, "nats");
            const int cluster = portIn(ports, "cluster");
            const int monitoring = portIn(ports, "monitoring");
            if (!ports.empty() && ports.back() == '}' && clientPort > 0 && (!wantsCluster || cluster > 0) &&
                (!wantsMonitoring || monitoring > 0)) {
                if (LoopbackConnection(clientPort).connected()) {
                    port_ = clientPort;
                    clusterPort_ = cluster;
                    monitoringPort_ = monitoring;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool hasArgument(const std::string& name) const {
        for (const std::string& argument : arguments_) {
            if (argument == name) {
                return true;
            }
        }
        return false;
    }

    const std::vector<std::string> arguments_;
    const bool configured_;
    const std::string directory_;
    std::unique_ptr<ChildProcess> process_;
    bool paused_ = false;
    int port_ = -1;
    int clusterPort_ = -1;
    int monitoringPort_ = -1;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_NATSSERVER_H
