// ChildProcess on Windows (the tests under Wine): a program that a test
// starts and stops itself, with the interface of the POSIX class in
// tests/support/ChildProcess.h.
//
// A Windows program (a path ending in ".exe": the test peers) is started
// here with CreateProcess. It is put in a job object that kills it when the
// job's last handle closes, so that it dies with the test. Windows delivers
// no SIGINT to it: stop() closes the program's standard input, which a
// peer takes as its request to stop, waits, bounded, and then terminates
// it. pause() and resume() are not offered for these (no test pauses one).
//
// Any other program (nats-server, openssl, the Linux peer) is a Linux
// program, which a Windows program can neither start nor signal: the
// process host on the Linux side (tests/support/host/ProcessHost.cpp,
// started by scripts/test-windows, which puts its port in
// BUSPORT_PROCESS_HOST_PORT) runs it, over a connection of this object's
// own (tests/support/ProcessHostProtocol.h); the process ends with the
// connection. Its log file and any path among its arguments are Linux
// paths, which this side reaches through Wine's drive for the Linux file
// system. Without a process host, construction throws.
//
// Thread safety: one object is used by one thread at a time.
#ifndef BUSPORT_TESTS_SUPPORT_WINDOWS_CHILDPROCESS_H
#define BUSPORT_TESTS_SUPPORT_WINDOWS_CHILDPROCESS_H

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LineBuffer.h"
#include "tests/support/LoopbackConnection.h"
#include "tests/support/ProcessHostProtocol.h"

namespace busport_test {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& logFile,
                 bool pipeOutput = false) {
        if (isWindowsProgram(program)) {
            startHere(program, arguments, logFile, pipeOutput);
        } else {
            startOnHost(program, arguments, logFile, pipeOutput);
        }
    }

    ~ChildProcess() {
        try {
            stop();
        } catch (const std::exception&) {
            // The host's connection is gone: so is the process it ran.
        }
        closeHandle(input_);
        closeHandle(output_);
        closeHandle(process_);
        closeHandle(job_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    bool running() {
        if (host_) {
            return !exited_ && ask({"running"}) == "1";
        }
        if (!exited_ && ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(process_, &code);
            exited_ = true;
            status_ = static_cast<int>(code);
        }
        return !exited_;
    }

    // Asks the program to stop, and ends it after `grace`; its exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
        if (host_) {
            return endOnHost({"stop", std::to_string(grace.count())});
        }
        if (process_ == nullptr || !running()) {
            return status_;
        }
        closeHandle(input_);
        if (waitForExit(grace) == -1) {
            return kill();
        }
        return status_;
    }

    int kill() {
        if (host_) {
            return endOnHost({"kill"});
        }
        if (process_ != nullptr && running()) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, 10000);
            running();
        }
        return status_;
    }

    void pause() { askOk({"pause"}, "pause"); }
    void resume() { askOk({"resume"}, "resume"); }

    // One line of the program's standard output (piped), without its line
    // ending; false at its end or after `timeout`.
    bool readLine(std::string& line, std::chrono::milliseconds timeout) {
        if (host_) {
            std::vector<std::string> answer = request({"readline", std::to_string(timeout.count())});
            if (answer.size() == 2 && answer[0] == "ok") {
                line = answer[1];
                return true;
            }
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buffered_.take(line)) {
                return true;
            }
            if (output_ == nullptr || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // Anonymous pipes have no waits with a timeout: look, then read
            // what is there, a short interval apart.
            DWORD available = 0;
            if (!::PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
                return false;  // the program's end closed the pipe
            }
            if (available == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            char chunk[512];
            DWORD got = 0;
            if (!::ReadFile(output_, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) ||
                got == 0) {
                return false;
            }
            buffered_.append(chunk, got);
        }
    }

    bool waitForLine(const std::string& expected, std::chrono::milliseconds timeout) {
        return LineBuffer::waitForLine(*this, expected, timeout);
    }

    // Waits up to `timeout` for the program to exit by itself; its exit
    // status, or -1 when it is still running.
    int waitForExit(std::chrono::milliseconds timeout) {
        if (host_) {
            if (exited_) {
                return status_;
            }
            const int status = std::stoi(askOk({"wait", std::to_string(timeout.count())}, "wait"));
            if (status != -1) {
                exited_ = true;
                status_ = status;
            }
            return status;
        }
        if (process_ == nullptr) {
            return status_;
        }
        ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count()));
        return running() ? -1 : status_;
    }

private:
    static bool isWindowsProgram(const std::string& program) {
        return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
    }

    static void closeHandle(HANDLE& handle) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
        handle = nullptr;
    }

    // One argument of a command line, quoted as the C runtime splits it.
    static std::string quoted(const std::string& argument) {
        if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
            return argument;
        }
        std::string text = "\"";
        std::size_t backslashes = 0;
        for (const char character : argument) {
            if (character == '\\') {
                ++backslashes;
                continue;
            }
            text.append(character == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            text += character;
        }
        text.append(2 * backslashes, '\\');
        return text + "\"";
    }

    void startHere(const std::string& program, const std::vector<std::string>& arguments, const std::string& logFile,
                   bool pipeOutput) {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const HANDLE log = ::CreateFileA(logFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (log == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot open " + logFile);
        }
        HANDLE childInput = nullptr;
        HANDLE childOutput = log;
        // The ends that stay here are not inherited.
        if (!::CreatePipe(&childInput, &input_, &inherited, 0) ||
            !::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0) ||
            (pipeOutput && (!::CreatePipe(&output_, &childOutput, &inherited, 0) ||
                            !::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0)))) {
            closeHandle(childInput);
            ::CloseHandle(log);
            throw std::runtime_error("cannot make the pipes of " + program);
        }
        std::string commandLine = quoted(program);
        for (const std::string& argument : arguments) {
            commandLine += " " + quoted(argument);
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = log;
        PROCESS_INFORMATION started{};
        const BOOL made = ::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                           nullptr, &startup, &started);
        closeHandle(childInput);
        if (childOutput != log) {
            ::CloseHandle(childOutput);
        }
        ::CloseHandle(log);
        if (!made) {
            throw std::runtime_error("cannot start " + program + " (error " + std::to_string(::GetLastError()) + ")");
        }
        // Into the job before it runs, so that none of it escapes the job.
        job_ = ::CreateJobObjectA(nullptr, nullptr);
        if (job_ != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
            ::AssignProcessToJobObject(job_, started.hProcess);
        }
        ::ResumeThread(started.hThread);
        ::CloseHandle(started.hThread);
        process_ = started.hProcess;
        pid_ = static_cast<int>(started.dwProcessId);
    }

    void startOnHost(const std::string& program, const std::vector<std::string>& arguments, const std::string& logFile,
                     bool pipeOutput) {
        const char* port = std::getenv("BUSPORT_PROCESS_HOST_PORT");
        if (port == nullptr || *port == '\0') {
            throw std::runtime_error("cannot run the Linux program " + program +
                                     ": BUSPORT_PROCESS_HOST_PORT names no process host (scripts/test-windows "
                                     "starts one)");
        }
        // Under load Wine's loopback connections fail now and then while the
        // host is up (tests in parallel open and close many of them): the
        // connect fails, or a connection made ends before its first answer.
        // Either way a few more attempts, a little apart, on a new
        // connection: the host stops whatever a connection that ended had
        // started.
        std::vector<std::string> words = {"start", pipeOutput ? "1" : "0", logFile, program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> answer;
        for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
            if (attempt > 0) {
                ::Sleep(static_cast<DWORD>(10 * attempt));
            }
            host_.reset(new LoopbackConnection(std::atoi(port)));
            hostAnswers_ = LineBuffer();
            if (host_->connected()) {
                answer = request(words);
            }
        }
        if (answer.empty()) {
            throw std::runtime_error("cannot reach the process host on port " + std::string(port));
        }
        pid_ = std::stoi(okWord(answer, "start " + program));
    }

    // The answer of the process host to `words`; an empty answer when the
    // connection failed.
    std::vector<std::string> request(const std::vector<std::string>& words) {
        if (!host_->send(ProcessHostProtocol::encode(words) + "\n")) {
            return {};
        }
        std::string line;
        while (!hostAnswers_.take(line)) {
            std::string bytes;
            if (!host_->receive(bytes)) {
                return {};
            }
            hostAnswers_.append(bytes.data(), bytes.size());
        }
        return ProcessHostProtocol::decode(line);
    }

    // The word after "ok" in the host's answer; throws on anything else.
    std::string askOk(const std::vector<std::string>& words, const std::string& what) {
        if (!host_) {
            throw std::logic_error(what + ": only a program that the process host runs can be asked this");
        }
        return okWord(request(words), what);
    }

    // The word after "ok" in `answer`; throws on anything else.
    static std::string okWord(const std::vector<std::string>& answer, const std::string& what) {
        if (answer.empty() || answer[0] != "ok") {
            throw std::runtime_error(
                what + " failed on the process host: " + (answer.size() > 1 ? answer[1] : std::string("no answer")));
        }
        return answer.size() > 1 ? answer[1] : std::string();
    }

    std::string ask(const std::vector<std::string>& words) { return askOk(words, words[0]); }

    int endOnHost(const std::vector<std::string>& words) {
        if (!exited_) {
            status_ = std::stoi(askOk(words, words[0]));
            exited_ = true;
        }
        return status_;
    }

    std::unique_ptr<LoopbackConnection> host_;
    LineBuffer hostAnswers_;
    HANDLE process_ = nullptr;
    HANDLE job_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    LineBuffer buffered_;
    int pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_WINDOWS_CHILDPROCESS_H
