// ChildProcess: a program that a test (or benchmark) starts and stops itself.
//
// Started with fork and exec. The child gets PR_SET_PDEATHSIG, so that it
// dies with the thread that started it: a crashed or killed test leaves no
// server or peer behind holding ctest's output pipe. (The signal follows
// the starting *thread*: start children from the test's main thread.) The
// child's standard error, and its standard output unless it is piped back
// for readLine, go to a log file; it inherits no other descriptor.
//
// stop() sends SIGINT (what nats-server and the peers treat as "stop") and
// waits, bounded, before it kills. Destruction stops a running child.
// pause() and resume() send SIGSTOP and SIGCONT.
//
// On Windows the class of the same name in tests/support/windows/ is used:
// it starts Windows programs itself, and has the Linux side run the others.
//
// Thread safety: one object is used by one thread at a time.
#ifndef BUSPORT_TESTS_SUPPORT_CHILDPROCESS_H
#define BUSPORT_TESTS_SUPPORT_CHILDPROCESS_H

#ifdef _WIN32
#include "tests/support/windows/ChildProcess.h"
#else

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/BecomesTrue.h"
#include "tests/support/LineBuffer.h"

namespace busport_test {

class ChildProcess {
public:
    // Starts `program` (a path, or a name looked up on PATH) with
    // `arguments`. Throws std::runtime_error when it cannot be found or
    // started; a program that exits at once shows as not running().
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& logFile,
                 bool pipeOutput = false) {
        const std::string path = findProgram(program);
        if (path.empty()) {
            throw std::runtime_error("cannot find the program " + program + " (not installed, or not on PATH)");
        }
        // Everything the child needs is made before fork: between fork and
        // exec only async-signal-safe calls are allowed.
        std::vector<std::string> words;
        words.push_back(path);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            throw std::runtime_error("cannot open " + logFile);
        }
        int output[2] = {-1, -1};
        if (pipeOutput && ::pipe2(output, O_CLOEXEC) != 0) {
            ::close(log);
            throw std::runtime_error("cannot make a pipe");
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(126);  // the parent is gone already
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(pipeOutput ? output[1] : log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
            }
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(log);
        if (pipeOutput) {
            ::close(output[1]);
            output_ = output[0];
        }
        if (pid_ < 0) {
            if (output_ >= 0) {
                ::close(output_);
            }
            throw std::runtime_error("cannot fork");
        }
    }

    ~ChildProcess() {
        stop();
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    bool running() {
        if (exited_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }

    // SIGINT, then SIGKILL after `grace`. Returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) { return end(SIGINT, grace); }
    // SIGKILL at once.
    int kill() { return end(SIGKILL, std::chrono::seconds(10)); }

    // Freezes the child (SIGSTOP), and lets it go on (SIGCONT). pause()
    // returns once every thread of the child has stopped: the signal takes
    // effect only as each thread is next scheduled, and on a loaded machine
    // a server could otherwise still route what a test sends right after
    // pausing it. Throws std::runtime_error when the child does not stop
    // within the bounded wait.
    void pause() {
        ::kill(pid_, SIGSTOP);
        if (!becomesTrueWithin(std::chrono::seconds(10), [this] { return everyThreadStopped(pid_); })) {
            throw std::runtime_error("the child process did not stop within 10 s of SIGSTOP");
        }
    }
    void resume() { ::kill(pid_, SIGCONT); }

    // One line of the child's standard output (piped), without its newline;
    // false at its end or after `timeout`.
    bool readLine(std::string& line, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buffered_.take(line)) {
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (output_ < 0 || left.count() <= 0) {
                return false;
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[512];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads lines until one equals `expected`; false at the end or timeout.
    bool waitForLine(const std::string& expected, std::chrono::milliseconds timeout) {
        return LineBuffer::waitForLine(*this, expected, timeout);
    }

    // Waits up to `timeout` for the child to exit by itself; its wait status,
    // or -1 when it is still running.
    int waitForExit(std::chrono::milliseconds timeout) {
        return becomesTrueWithin(
                   timeout, [this] { return !running(); }, std::chrono::milliseconds(2))
                   ? status_
                   : -1;
    }

private:
    static std::string findProgram(const std::string& program) {
        if (program.find('/') != std::string::npos) {
            return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
        }
        const char* path = std::getenv("PATH");
        std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= directories.size()) {
            const std::size_t end = directories.find(':', start);
            const std::string directory =
                directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return std::string();
    }

    // Whether every thread of the process is stopped ("T" in its stat line),
    // read from /proc/<pid>/task.
    static bool everyThreadStopped(pid_t pid) {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code error;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command's closing parenthesis.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size()) {
                return false;
            }
            const char state = line[close + 2];
            if (state != 'T' && state != 't') {
                return false;
            }
            any = true;
        }
        return any && !error;
    }

    int end(int signal, std::chrono::milliseconds grace) {
        if (pid_ <= 0 || !running()) {
            return status_;
        }
        ::kill(pid_, signal);
        if (waitForExit(grace) == -1) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            status_ = status;
        }
        return status_;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    LineBuffer buffered_;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace busport_test

#endif  // _WIN32

#endif  // BUSPORT_TESTS_SUPPORT_CHILDPROCESS_H
