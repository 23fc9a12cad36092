/*
 * Implements the fixtures' platform calls with POSIX sockets and fork/exec. Sockets are opened
 * close-on-exec, so a spawned program does not keep a test's listener or connection open. spawn()
 * forks and wires the standard streams; after it, run() waits for the exit code, while stop()
 * terminates the child and reaps it. start() has to come first, as it changes a signal setting of
 * the whole process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "net/net_testing_os.hpp"

namespace ovrin::net::testing::os {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

void start() {
    // Test servers write to peers that may have gone.
    static const bool once = [] {
        // send() below passes MSG_NOSIGNAL, but OpenSSL writes to its sockets by itself, so the
        // signal is ignored process-wide.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
}

Socket listenLoopback(uint16_t port, uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    socklen_t n = sizeof a;
    // For port 0 the kernel picks one at bind(), so the real number is read back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (bound) *bound = ntohs(a.sin_port);
    return fd;
}

Socket accept(Socket listener) {
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? kNoSocket : fd;
}

bool connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

long recv(Socket s, void* buf, size_t len) {
    return ::recv(static_cast<int>(s), buf, len, 0);
}

long send(Socket s, const void* buf, size_t len) {
    return ::send(static_cast<int>(s), buf, len, MSG_NOSIGNAL);
}

void shutdownBoth(Socket s) {
    ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void lingerZero(Socket s) {
    linger l{1, 0};
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void close(Socket s) {
    if (s != kNoSocket) ::close(static_cast<int>(s));
}

void stopListening(Socket s) {
    // Closing the descriptor would not wake a thread blocked in accept(). It also stays open until
    // releaseListener(), so its number cannot go to another socket while that thread still uses
    // it.
    shutdownBoth(s);
}

void releaseListener(Socket s) {
    close(s);
}

Process spawn(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        // Peers go with the test, even when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // _exit() and not exit(): the forked copy must not run the parent's static destructors,
        // one of which removes the PKI folder.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        int null = ::open("/dev/null", O_RDWR);
        // Opened after the chdir(), so a relative `out` is resolved against `cwd`.
        int o = out.empty() ? null : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0) _exit(126);
        dup2(null, 0);
        dup2(o, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Returned without waiting for the exec: a program that cannot be started shows up later as
    // exit code 127.
    return {pid, -1};
}

void stop(Process& p) {
    if (p.id > 0) {
        kill(static_cast<pid_t>(p.id), SIGTERM);
        int status;
        waitpid(static_cast<pid_t>(p.id), &status, 0);
        // Makes a second stop() do nothing; the reaped ID may by then belong to another process.
        p.id = -1;
    }
}

int run(const std::vector<std::string>& argv, const std::string& out) {
    Process p = spawn(argv, {}, out);
    int status = 0;
    waitpid(static_cast<pid_t>(p.id), &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string makeTempDir(const std::string& prefix) {
    // mkdtemp() writes the chosen name over the X characters, so it needs a writable string.
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    return mkdtemp(tmpl.data());
}

void setEnv(const char* name, const char* value) {
    setenv(name, value, 1);
}

void unsetEnv(const char* name) {
    unsetenv(name);
}

}  // namespace ovrin::net::testing::os
