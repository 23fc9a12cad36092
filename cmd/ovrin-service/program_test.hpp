// Running the real ovrin-service in tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ovrin::service::testing {

// A started program with its standard error captured.
class Program {
  public:
    // Runs the program with args and env (added to this process's), started
    // through the wrapper command line when one is given.
    Program(std::vector<std::string> args, std::vector<std::string> env = {},
            std::vector<std::string> wrapper = {}) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> envs = std::move(env);
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        std::vector<char*> argv, envp;
        args.insert(args.begin(), OVRIN_SERVICE_BINARY);
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard error until it holds `text` or the time is up.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (stderr_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    // Waits for the exit status; nullopt when it has not ended in time.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int ws = 0;
            pid_t r = ::waitpid(pid_, &ws, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                while (readSome(0)) {
                }
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            readSome(20);
        }
    }
    const std::string& err() const { return stderr_; }

  private:
    bool readSome(int timeoutMs) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(err_, buf, sizeof(buf));
        if (n <= 0) return false;
        stderr_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int err_ = -1;
    std::string stderr_;
};

// Runs a command to its end; its exit status, or -1.
inline int command(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int ws = 0;
    if (::waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace ovrin::service::testing
