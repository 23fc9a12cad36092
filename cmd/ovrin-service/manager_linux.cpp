// systemd as the service manager. install, stop and uninstall drive it through
// systemctl (an argument vector, never a shell); the unit's restart policy
// stands in for the recovery actions, and the journal takes the events.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/file.hpp"
#include "manager.hpp"

extern char** environ;

namespace ovrin::service {
namespace fs = std::filesystem;
using base::fail;
using base::failOs;

const base::Error kNoManager = base::Error::sentinel("systemd is not running");
const base::Error kDidNotStop = base::Error::sentinel("the service did not stop");

// Built from kName and not from the name field, so another unitDir is what sets a second unit
// apart.
fs::path Manager::unitPath() const {
    return unitDir / (std::string(kName) + ".service");
}

namespace {

std::string unit() {
    return std::string(kName) + ".service";
}

struct Outcome {
    int status = 0;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] with the arguments and collects what it prints.
base::Result<Outcome> execute(const std::vector<std::string>& args) {
    // Both pipes close on exec. The child keeps only the duplicates on 1 and 2, so end of file
    // arrives once those are closed.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return failOs("pipe", errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return failOs("pipe", errno);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // With empty input the child cannot wait for someone to type.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers. They point into args, which outlives the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value, not errno, so rc is kept until the pipes are closed.
    // There is no PATH search: argv[0] must be a path.
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    if (rc == 0) {
        // Both streams are drained together. Reading one to its end first could block for good
        // while the child waits on the other, full pipe. The parent's write ends had to be closed
        // before this, or end of file would never come.
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sink[2] = {&o.out, &o.err};
        int open = 2;
        while (open > 0) {
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A hang-up is read as well: data may still be buffered, and it is the read
                // returning 0 that ends the stream.
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sink[i]->append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // poll skips a negative descriptor, so a finished stream no longer wakes the
                    // loop. A read interrupted by a signal is tried again in the next round.
                    p[i].fd = -1;
                    --open;
                }
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (rc != 0) return failOs("run " + args[0], rc);
    int ws = 0;
    // Collects the child so that no zombie stays behind; a signal only restarts the wait.
    while (::waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR) return failOs("wait " + args[0], errno);
    }
    // An exit with 3 gives 3; a death by signal 9 gives 137.
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return o;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// systemctl with the arguments; a non-zero exit is an error carrying what it
// said.
base::Result<Outcome> systemctl(const Manager& m, std::vector<std::string> args) {
    // The program goes in front as argv[0], which makes args[1] the verb named in the error text.
    args.insert(args.begin(), m.systemctl);
    auto o = execute(args);
    if (!o) return o;
    if (o->status != 0) {
        std::string what = "systemctl " + args[1];
        std::string said = trimmed(o->err);
        // A silent failure still says something, such as "systemctl stop: exit status 5".
        if (said.empty()) said = "exit status " + std::to_string(o->status);
        return fail(what + ": " + said);
    }
    return o;
}

// A missing path, a plain file and a symbolic link all count as no systemd, because lstat does not
// follow links.
base::Status running(const Manager& m) {
    struct stat st {};
    if (::lstat(m.booted.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kNoManager);
    return {};
}

// LoadState, ActiveState and MainPID of the unit.
base::Result<std::map<std::string, std::string>> show(const Manager& m) {
    auto o = systemctl(m, {"show", "--property=LoadState", "--property=MainPID", unit()});
    if (!o) return std::unexpected(o.error());
    std::map<std::string, std::string> props;
    size_t at = 0;
    while (at < o->out.size()) {
        size_t nl = o->out.find('\n', at);
        // A last line without a newline is taken up to the end of the output, and the next
        // position then lies past the end and stops the loop.
        if (nl == std::string::npos) nl = o->out.size();
        std::string line = o->out.substr(at, nl - at);
        // Splits at the first equals sign, so a value may hold more of them; a line without one is
        // skipped.
        if (auto eq = line.find('='); eq != std::string::npos)
            props[line.substr(0, eq)] = line.substr(eq + 1);
        at = nl + 1;
    }
    return props;
}

// systemctl show succeeds even for an unknown unit, so the load state has to decide. A missing or
// empty one counts as not installed.
bool installed(const std::map<std::string, std::string>& props) {
    auto it = props.find("LoadState");
    return it != props.end() && !it->second.empty() && it->second != "not-found";
}

// A configured path wins; otherwise the kernel's link names the running program however it was
// started.
base::Result<fs::path> executable(const Manager& m) {
    if (!m.executable.empty()) return m.executable;
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failOs("executable path", ec.value());
    return p;
}

}  // namespace

base::Result<std::string> unitText(const fs::path& exe) {
    const std::string& path = exe.native();
    if (!exe.is_absolute()) return fail("the executable path is not absolute: " + path);
    // Quoted for systemd: backslash escapes, and % and $ doubled so neither
    // specifiers nor variables are expanded.
    std::string quoted = "\"";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f)
            return fail("the executable path cannot be written in a unit: " + path);
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '%' || c == '$') quoted += static_cast<char>(c);
        quoted += static_cast<char>(c);
    }
    quoted += '"';
    std::string t;
    t += "# " + std::string(kDescription) + "\n";
    t += "# Written by \"ovrin-service install\", which rewrites it; put local changes in a "
         "drop-in.\n";
    t += "[Unit]\n";
    t += "Description=" + std::string(kDisplayName) + "\n";
    t += "Documentation=man:ovrin-service(8)\n";
    // Restart without giving up, as the service's recovery does.
    t += "StartLimitIntervalSec=0\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    t += "ExecStart=" + quoted + "\n";
    t += "Restart=on-failure\n";
    // At once: the kept kill switch blocks meanwhile, and the desktop program
    // gets its tunnel back as soon as the pipe answers again.
    t += "RestartSec=0\n";
    t += "TimeoutStopSec=30\n";
    // What a network daemon needs and no more: routes, firewall, TUN and
    // sysctls (NET_ADMIN), sockets bound to a device (NET_RAW), and the
    // owner's program name through /proc/PID/exe of another user's process
    // (SYS_PTRACE). /etc stays writable: without systemd-resolved the tunnel's
    // DNS goes into /etc/resolv.conf.
    t += "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_PTRACE\n";
    t += "NoNewPrivileges=yes\n";
    t += "PrivateTmp=yes\n";
    t += "ProtectHome=yes\n";
    t += "ProtectSystem=true\n";
    t += "ProtectKernelModules=yes\n";
    t += "ProtectKernelLogs=yes\n";
    t += "ProtectControlGroups=yes\n";
    t += "ProtectClock=yes\n";
    t += "ProtectHostname=yes\n";
    t += "DevicePolicy=closed\n";
    t += "DeviceAllow=/dev/net/tun rw\n";
    t += "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n";
    t += "RestrictNamespaces=yes\n";
    t += "RestrictRealtime=yes\n";
    t += "RestrictSUIDSGID=yes\n";
    t += "LockPersonality=yes\n";
    t += "SystemCallArchitectures=native\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

// The path, systemd and the unit text are checked before the first write, so those failures change
// nothing. The reload must come before enable and start, or systemd would work from the old text.
// A later failure leaves the file in place, and running install again repeats the steps.
base::Status install(const Manager& m) {
    auto exe = executable(m);
    if (!exe) return std::unexpected(exe.error());
    if (auto st = running(m); !st) return st;
    auto text = unitText(*exe);
    if (!text) return std::unexpected(text.error());
    if (auto st = base::writeFile(m.unitPath(), *text, 0644); !st) return st;
    if (auto r = systemctl(m, {"daemon-reload"}); !r) return std::unexpected(r.error());
    if (auto r = systemctl(m, {"enable", unit()}); !r) return std::unexpected(r.error());
    // Starting a running unit changes nothing, so an update keeps it running.
    if (auto r = systemctl(m, {"start", unit()}); !r) return base::failWrap("start", r.error());
    return {};
}

// Asks systemd for the stop, then watches the main process itself, so success after a wait means
// that the process has ended.
base::Status stop(const Manager& m) {
    if (auto st = running(m); !st) return st;
    auto props = show(m);
    if (!props) return std::unexpected(props.error());
    if (!installed(*props)) return {};
    // Hold on to the process first, so its end is seen even if the number is
    // reused later.
    int pidfd = -1;
    // A missing property reads as an empty string and so as 0, which is also what systemd gives
    // when no process runs.
    long pid = std::strtol((*props)["MainPID"].c_str(), nullptr, 10);
    if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // Only queues the job; the waiting is done below, where stopWait limits it.
    auto r = systemctl(m, {"stop", "--no-block", unit()});
    if (!r) {
        if (pidfd >= 0) ::close(pidfd);
        return std::unexpected(r.error());
    }
    if (pidfd < 0) return {};
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(m.stopWait.count()));
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    // The descriptor turns readable when the process ends. A result of 0 is the timeout, and a
    // failed poll is reported the same way.
    if (n <= 0) return fail(kDidNotStop);
    return {};
}

// Stops first, so the purge never runs after a stop that failed. A loaded unit or a leftover file
// is enough to go on, which lets a half-removed installation be finished.
base::Status uninstall(const Manager& m) {
    if (auto st = stop(m); !st) return st;
    auto props = show(m);
    if (!props) return std::unexpected(props.error());
    std::error_code ec;
    // With an error code the check does not throw; a failure reads as no file.
    bool ours = fs::exists(m.unitPath(), ec);
    if (!installed(*props) && !ours) return {};
    if (m.purge) m.purge();
    // A unit that is gone already cannot be disabled; the removal decides.
    (void)systemctl(m, {"disable", unit()});
    if (::unlink(m.unitPath().c_str()) != 0 && errno != ENOENT) {
        return failOs("remove " + m.unitPath().string(), errno);
    }
    // After the removal, so systemd forgets the unit; reset-failed then clears a remembered
    // failure, if there is one.
    if (auto r = systemctl(m, {"daemon-reload"}); !r) return std::unexpected(r.error());
    (void)systemctl(m, {"reset-failed", unit()});
    return {};
}

void report(std::string_view text) {
    static std::once_flag once;
    // openlog keeps the pointer it is given, so the name has to live as long as the process.
    static const std::string ident(kName);
    std::call_once(once, [] { ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON); });
    // A view need not end in a zero, and syslog reads a C string.
    std::string t(text);
    ::syslog(LOG_ERR, "%s", t.c_str());
}

// Children inherit INVOCATION_ID, so a shell inside some other unit has it too. Requiring process
// 1 as the parent rules that case out.
bool startedByManager() {
    const char* id = std::getenv("INVOCATION_ID");
    return id && *id && ::getppid() == 1;
}

// Sends one datagram and ignores failures: the service runs on whether or not the message arrives.
void notify(std::string_view state) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t len = std::strlen(where);
    // A path that does not fit is dropped, since a shortened one would name a different socket.
    if (len >= sizeof(sa.sun_path)) return;
    std::memcpy(sa.sun_path, where, len);
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Counts exactly the bytes of the name. In the abstract namespace a further zero would be part
    // of the name, so "@ab" must give the offset plus 3.
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    [[maybe_unused]] auto n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<sockaddr*>(&sa), size);
    ::close(fd);
}

}  // namespace ovrin::service
