/*
 * Builds a two-ended test network from Linux namespaces and veth pairs, with small TCP and UDP
 * probes to try it. The World constructor configures both ends, forks a child that serves inside
 * the peer namespace, and then moves the calling thread into the client namespace, so later
 * commands and probes from that thread see only this network. A failed set-up shows in ok() and
 * not as an exception. The destructor stops the servers, returns the thread to its first namespace
 * and deletes both.
 */
#include "routing/testing/world.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ovrin::netns {

// The trial namespace is made once per process and the outcome kept in ok: -1 is not tried yet,
// then 0 or 1. The process id in its name keeps test programs running side by side apart.
bool haveNamespaces() {
    if (geteuid() != 0) return false;
    static int ok = -1;
    if (ok < 0) {
        std::string n = "ovprobe" + std::to_string(getpid());
        ok = sh("ip netns add " + n + " && ip netns del " + n) == 0;
    }
    return ok == 1;
}

// A shell that did not exit normally gives -1, so a comparison with 0 covers that failure too.
int sh(const std::string& cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Error output is mixed into the text and the exit status is dropped. A pipe that cannot be opened
// gives the empty string, the same as a silent command.
std::string out(const std::string& cmd) {
    std::string s;
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    pclose(f);
    return s;
}

namespace {

// Numbers the Worlds of one process, so that two alive together have different namespace names.
std::atomic<int> counter{0};

// Runs in the forked child, so failure ends it with _exit, which skips the exit handlers and
// buffered output inherited from the parent. A colon in addr selects IPv6.
int listenOn(const char* addr, int port, int type) {
    bool v6 = std::strchr(addr, ':') != nullptr;
    int s = socket(v6 ? AF_INET6 : AF_INET, type, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) _exit(2);
    if (type == SOCK_STREAM && listen(s, 64) != 0) _exit(2);
    return s;
}

// A DNS query gets one A record (kDnsAnswer) or, for other types, none;
// anything else comes back as it is.
ssize_t answer(char* buf, ssize_t n) {
    // The shortest query has 17 bytes: 12 of header, 1 for an empty name, 4 for type and class.
    // Bytes 4 and 5 hold the question count, which must be 1.
    if (n < 17 || buf[4] != 0 || buf[5] != 1) return n;
    // Steps over the length-prefixed labels to the closing zero byte: for the name a.bc, q goes
    // 12, 14, 17 and stops. The unsigned cast keeps a large length byte from moving q backwards.
    ssize_t q = 12;
    while (q < n && buf[q] != 0) q += 1 + static_cast<unsigned char>(buf[q]);
    if (q + 5 > n) return n;
    bool typeA = buf[q + 1] == 0 && buf[q + 2] == 1;
    ssize_t end = q + 5;
    // The query is turned into its reply in place, keeping the id and the question. Bytes 6 and 7
    // are the answer count, and the two counts after it are cleared because nothing beyond the
    // question is kept.
    buf[2] = static_cast<char>(0x81);
    buf[3] = static_cast<char>(0x80);
    buf[6] = 0;
    buf[7] = typeA ? 1 : 0;
    buf[8] = buf[9] = buf[10] = buf[11] = 0;
    if (!typeA) return end;
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    // The record adds 16 bytes, 12 here and 4 of address. They fit because serve receives at most
    // 1500 bytes into a buffer of 2048.
    std::memcpy(buf + end, rr, sizeof rr);
    inet_pton(AF_INET, kDnsAnswer, buf + end + sizeof rr);
    return end + sizeof rr + 4;
}

// fds and udp are parallel: the same index tells a socket and whether it is a datagram one. The
// loop has no end of its own; the child is killed by the destructor or by its parent's death.
[[noreturn]] void serve() {
    std::vector<pollfd> fds;
    std::vector<bool> udp;
    for (const char* addr :
         {"192.168.77.1", "198.51.100.1", "203.0.113.1", "fd77::1", "2001:db8::1"}) {
        for (int port : {53, 80, 443, 853}) {
            fds.push_back({listenOn(addr, port, SOCK_STREAM), POLLIN, 0});
            udp.push_back(false);
        }
        fds.push_back({listenOn(addr, 53, SOCK_DGRAM), POLLIN, 0});
        udp.push_back(true);
    }
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (udp[i]) {
                char buf[2048];
                // The IPv6 form is the larger one, so it holds an IPv4 sender as well.
                sockaddr_in6 from{};
                socklen_t fl = sizeof from;
                ssize_t n =
                    recvfrom(fds[i].fd, buf, 1500, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n >= 0)
                    sendto(fds[i].fd, buf, answer(buf, n), 0, reinterpret_cast<sockaddr*>(&from),
                           fl);
            } else {
                int c = accept(fds[i].fd, nullptr, nullptr);
                if (c >= 0) close(c);
            }
        }
    }
}

// Moves only the calling thread. The descriptor can be closed at once, since the thread itself
// then keeps the namespace in use.
int enter(const std::string& ns) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = setns(fd, CLONE_NEWNET);
    close(fd);
    return r;
}

}  // namespace

World::World() {
    std::string id = std::to_string(getpid()) + "x" + std::to_string(counter++);
    clientNs = "ovc" + id;
    peerNs = "ovp" + id;
    const std::string C = "ip -n " + clientNs + " ", P = "ip -n " + peerNs + " ";
    bool good = sh("ip netns add " + clientNs) == 0 && sh("ip netns add " + peerNs) == 0;
    // The chain stops at the first failure. The public addresses sit on the peer's loopback, so
    // the client reaches them through its default route. nodad skips duplicate address detection,
    // which would leave the IPv6 addresses unusable for binding at first.
    good = good && sh(C + "link set lo up") == 0 && sh(P + "link set lo up") == 0 &&
           sh(C + "link add c0 type veth peer name p0 netns " + peerNs) == 0 &&
           sh(C + "addr add 192.168.77.2/24 dev c0") == 0 &&
           sh(C + "addr add fd77::2/64 dev c0 nodad") == 0 && sh(C + "link set c0 up") == 0 &&
           sh(P + "addr add 192.168.77.1/24 dev p0") == 0 &&
           sh(P + "addr add fd77::1/64 dev p0 nodad") == 0 && sh(P + "link set p0 up") == 0 &&
           sh(P + "addr add 198.51.100.1/32 dev lo") == 0 &&
           sh(P + "addr add 203.0.113.1/32 dev lo") == 0 &&
           sh(P + "addr add 2001:db8::1/128 dev lo") == 0 &&
           sh(C + "route add default via 192.168.77.1 dev c0") == 0;
    if (!good) return;
    // Must be opened before enter, as it is the destructor's way back; thread-self is used because
    // a namespace belongs to a thread.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    servers_ = fork();
    if (servers_ == 0) {
        // The signal is requested before the parent is checked. Had the parent died in between, no
        // signal would come, but getppid would no longer match.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || enter(peerNs) != 0) _exit(1);
        serve();
    }
    // Wait until the servers listen.
    for (int i = 0; i < 100; ++i) {
        if (sh("ip netns exec " + peerNs + " sh -c 'ss -ltn | grep -q :853'") == 0) break;
        usleep(20000);
    }
    ok_ = enter(clientNs) == 0;
}

World::~World() {
    if (servers_ > 0) {
        kill(servers_, SIGKILL);
        waitpid(servers_, nullptr, 0);
    }
    if (home_ >= 0) {
        // This acts on the calling thread, so a World has to be destroyed by the thread that built
        // it.
        setns(home_, CLONE_NEWNET);
        close(home_);
    }
    sh("ip netns del " + clientNs);
    sh("ip netns del " + peerNs);
}

int World::peer(const std::string& cmd) {
    return sh("ip netns exec " + peerNs + " " + cmd);
}

// c1 gets no default route here; a test that wants one adds it.
void World::secondLink() {
    const std::string C = "ip -n " + clientNs + " ", P = "ip -n " + peerNs + " ";
    sh(C + "link add c1 type veth peer name p1 netns " + peerNs);
    sh(C + "addr add 192.168.78.2/24 dev c1");
    sh(C + "link set c1 up");
    sh(P + "addr add 192.168.78.1/24 dev p1");
    sh(P + "link set p1 up");
}

namespace {

// Fills sa and len for the caller, who owns the socket returned. A result below 0 leaves errno
// from socket; a mark of 0 sets none.
int sockFor(const std::string& addr, uint16_t port, int type, uint32_t mark, sockaddr_storage& sa,
            socklen_t& len) {
    std::memset(&sa, 0, sizeof sa);
    int fam;
    if (addr.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        a->sin6_family = fam = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        a->sin_family = fam = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    int s = socket(fam, type | SOCK_CLOEXEC, 0);
    if (s >= 0 && mark) setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return s;
}

}  // namespace

int tcpConnect(const std::string& addr, uint16_t port, uint32_t mark, int timeoutMs) {
    sockaddr_storage sa;
    socklen_t len;
    int s = sockFor(addr, port, SOCK_STREAM | SOCK_NONBLOCK, mark, sa, len);
    if (s < 0) return errno;
    int err = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        err = errno;
        // The socket is non-blocking, so the connect usually goes on in the background. poll waits
        // for its end and SO_ERROR then tells the outcome, 0 for an open connection.
        if (err == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, timeoutMs) <= 0) {
                err = ETIMEDOUT;
            } else {
                socklen_t el = sizeof err;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
            }
        }
    }
    close(s);
    return err;
}

int udpEcho(const std::string& addr, uint16_t port, uint32_t mark, int timeoutMs) {
    sockaddr_storage sa;
    socklen_t len;
    int s = sockFor(addr, port, SOCK_DGRAM, mark, sa, len);
    if (s < 0) return errno;
    int err = 0;
    // Four bytes are fewer than the 17 that answer needs for a query, so the peer's port 53 sends
    // them back unchanged.
    if (sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
        err = errno;
    } else {
        pollfd p{s, POLLIN, 0};
        char buf[16];
        // The first datagram to arrive counts, and its content is not compared.
        if (poll(&p, 1, timeoutMs) <= 0)
            err = ETIMEDOUT;
        else if (recv(s, buf, sizeof buf, 0) < 0)
            err = errno;
    }
    close(s);
    return err;
}

}  // namespace ovrin::netns
