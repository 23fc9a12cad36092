// The proxy core in a namespace world with the direct outbound in place of
// the server's protocol: real applications (curl, the resolver, iperf3) in
// the client namespace reach servers in the peer namespace through the
// adapter, the packet stack and the core. The process gets a private mount
// namespace with a resolver file of its own before any thread starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "connect/config.hpp"
#include "proxy/instance.hpp"
#include "proxy/testing/direct.hpp"
#include "routing/testing/world.hpp"
#include "tun/tun.hpp"

using namespace ovrin;
using namespace std::chrono_literals;
using netns::out;
using netns::sh;

namespace {

bool gPrivateResolver = false;
std::string gResolverCopy;

void privateResolver() {
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNS) != 0) return;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    gResolverCopy = "/tmp/ovrin-proxy-resolv-" + std::to_string(getpid());
    std::ofstream(gResolverCopy) << "nameserver 192.168.77.1\n";
    if (mount(gResolverCopy.c_str(), tun::kResolverFile, nullptr, MS_BIND, nullptr) != 0) return;
    gPrivateResolver = true;
}

// The service's document for a stealth step whose tunnel DNS server is the
// peer's (so DNS through the core gets an answer).
std::string document(const std::string& physical) {
    connect::Tovo t;
    t.DNS = {"198.51.100.1"};
    t.Outbound.Settings.Vnext = {
        {"203.0.113.1", 443, {{"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", ""}}}};
    t.Outbound.Stream.Network = "raw";
    t.Outbound.Stream.Security = "reality";
    t.Outbound.Stream.Reality = {"www.example.com", "chrome", "cGs", "0a1b", "/"};
    return *t.TovoConfig(t.Adapter("OVRIN VPN", false), physical);
}

std::map<std::string, uint64_t> counters(const proxy::Instance& inst) {
    std::map<std::string, uint64_t> m;
    inst.visitCounters([&](const std::string& n, uint64_t v) { m[n] = v; });
    return m;
}

// A field of the peer's /proc/net/snmp ("Udp", "InDatagrams").
uint64_t peerSnmp(netns::World& w, const std::string& proto, const std::string& field) {
    std::istringstream in(out("ip netns exec " + w.peerNs + " cat /proc/net/snmp"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(proto + ":", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == field) return std::stoull(value);
        }
    }
    return 0;
}

void sendUdp(const std::string& addr, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
}

// An echo server in the peer namespace for many connections at once.
pid_t echoServer(const std::string& ns, uint16_t port) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (getppid() != parent || nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(1);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "198.51.100.1", &a.sin_addr);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0) _exit(2);
    std::vector<pollfd> fds{{l, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (i == 0) {
                int c = accept(l, nullptr, nullptr);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
            } else {
                (void)!write(fds[i].fd, buf, static_cast<size_t>(n));
            }
        }
    }
}

size_t openFds() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

size_t rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

class ProxyNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!netns::haveNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (!gPrivateResolver) GTEST_SKIP() << "needs a private mount namespace";
        world_ = std::make_unique<netns::World>();
        ASSERT_TRUE(world_->ok());
    }
    void TearDown() override {
        if (inst_) (void)inst_->close();
        inst_.reset();
        world_.reset();
    }
    void start(const std::string& physical = "c0") {
        auto inst = proxy::newInstance(
            document(physical),
            {.protocols = {{"vless", proxy::testing::directFactory()}}, .refuseIPv6 = true});
        ASSERT_TRUE(inst) << inst.error().message();
        inst_ = std::move(*inst);
        auto st = inst_->start();
        ASSERT_TRUE(st) << st.error().message();
    }
    std::string peerNs() const { return world_->peerNs; }

    std::unique_ptr<netns::World> world_;
    std::unique_ptr<proxy::Instance> inst_;
};

TEST_F(ProxyNetns, ApplicationsReachThePeerThroughTheCoreAndStopLeavesNothing) {
    // Link-local addresses come and go by themselves; the rest must not move.
    const std::string kRoutes = "ip route show table all | grep -v fe80::";
    const std::string routesBefore = out(kRoutes);
    const std::string nftBefore = out("nft list ruleset");
    const std::string linksBefore = out("ip -o link show | cut -d: -f2");

    // A file served over HTTP in the peer namespace.
    std::string dir = "/tmp/ovrin-proxy-www-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/blob") << std::string(3 * 1024 * 1024 + 17, 'z');
    ASSERT_EQ(world_->peer("sh -c 'cd " + dir +
                           " && setsid /usr/bin/python3 -m http.server 8080 --bind 198.51.100.1 "
                           ">/dev/null 2>&1 & echo $! > " +
                           dir + "/pid'"),
              0);
    for (int i = 0; i < 100 && world_->peer("sh -c 'ss -ltn | grep -q :8080'") != 0; ++i)
        std::this_thread::sleep_for(50ms);

    start();
    auto base = counters(*inst_);

    // curl: every byte it sent and got is a byte of the proxy outbound.
    std::string figures =
        out("curl -s -o /dev/null --max-time 20 -w '%{http_code} %{size_request} %{size_header} "
            "%{size_download}' http://198.51.100.1:8080/blob");
    std::istringstream fs(figures);
    int code = 0;
    uint64_t sent = 0, header = 0, body = 0;
    fs >> code >> sent >> header >> body;
    ASSERT_EQ(code, 200) << figures;
    EXPECT_EQ(body, 3u * 1024 * 1024 + 17);
    // The relay may still be passing the last FIN; the counters are final once
    // the connection is gone.
    std::map<std::string, uint64_t> c;
    for (int i = 0; i < 50; ++i) {
        c = counters(*inst_);
        if (c["outbound>>>proxy>>>traffic>>>downlink"] >= header + body) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(
        c["outbound>>>proxy>>>traffic>>>uplink"] - base["outbound>>>proxy>>>traffic>>>uplink"],
        sent);
    EXPECT_EQ(
        c["outbound>>>proxy>>>traffic>>>downlink"] - base["outbound>>>proxy>>>traffic>>>downlink"],
        header + body);

    // DNS over UDP through the core, by the system's resolver (the adapter's
    // server is written into the resolver file).
    EXPECT_NE(out("getent ahostsv4 www.example.org").find(netns::kDnsAnswer), std::string::npos);
    EXPECT_EQ(netns::udpEcho("198.51.100.1", 53), 0);

    // iperf3 both ways.
    ASSERT_EQ(world_->peer("iperf3 -s -D -B 198.51.100.1 -p 5201 -I " + dir + "/iperf.pid"), 0);
    for (int i = 0; i < 100 && world_->peer("sh -c 'ss -ltn | grep -q :5201'") != 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sh("iperf3 -c 198.51.100.1 -p 5201 -n 8M"), 0);
    EXPECT_EQ(sh("iperf3 -c 198.51.100.1 -p 5201 -n 8M -R"), 0);
    world_->peer("sh -c 'kill $(cat " + dir + "/iperf.pid)'");

    // IPv6, multicast and the local-discovery ports: nothing reaches the peer.
    const uint64_t udpIn =
        peerSnmp(*world_, "Udp", "InDatagrams") + peerSnmp(*world_, "Udp", "NoPorts");
    const uint64_t opens = peerSnmp(*world_, "Tcp", "PassiveOpens");
    EXPECT_NE(netns::tcpConnect("2001:db8::1", 80), 0);
    EXPECT_NE(netns::udpEcho("2001:db8::1", 53, 0, 300), 0);
    sendUdp("224.0.0.251", 5353);
    sendUdp("239.255.255.250", 1900);
    for (uint16_t port : {135, 137, 138, 139, 5353, 5355}) sendUdp("198.51.100.1", port);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peerSnmp(*world_, "Udp", "InDatagrams") + peerSnmp(*world_, "Udp", "NoPorts"), udpIn);
    EXPECT_EQ(peerSnmp(*world_, "Tcp", "PassiveOpens"), opens);
    c = counters(*inst_);
    EXPECT_GE(c["outbound>>>block>>>traffic>>>uplink"], 8u) << "the black hole read them";
    sendUdp("198.51.100.1", 54);  // the positive control: an ordinary port gets through
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(peerSnmp(*world_, "Udp", "InDatagrams") + peerSnmp(*world_, "Udp", "NoPorts"), udpIn);

    ASSERT_TRUE(inst_->close());
    world_->peer("sh -c 'kill $(cat " + dir + "/pid)'");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(out(kRoutes), routesBefore);
    EXPECT_EQ(out("nft list ruleset"), nftBefore);
    EXPECT_EQ(out("ip -o link show | cut -d: -f2"), linksBefore);
}

// The core's own sockets leave by the physical interface although the
// adapter covers every address, and follow the default route when it moves.
TEST_F(ProxyNetns, OwnConnectionsLeaveByThePhysicalInterfaceAsItMoves) {
    world_->secondLink();
    pid_t echo = echoServer(world_->peerNs, 7001);
    for (int i = 0; i < 100 && world_->peer("sh -c 'ss -ltn | grep -q :7001'") != 0; ++i)
        std::this_thread::sleep_for(50ms);
    start("auto");

    auto roundTrip = [&] {
        auto conn = inst_->dial(base::Context(), "198.51.100.1", 7001);
        if (!conn) return std::string("dial: ") + conn.error().message();
        if (!(*conn)->write("ping")) return std::string("write");
        std::array<uint8_t, 16> buf;
        (*conn)->setReadDeadline(base::SteadyClock::now() + 3s);
        auto n = (*conn)->read(buf);
        if (!n) return n.error().message();
        return std::string(reinterpret_cast<char*>(buf.data()), *n);
    };
    ASSERT_TRUE(tun::tracker() && tun::tracker()->Get());
    EXPECT_EQ(tun::tracker()->Get()->name, "c0");
    EXPECT_EQ(roundTrip(), "ping");
    // The application's connection through the adapter too.
    EXPECT_EQ(netns::tcpConnect("198.51.100.1", 7001), 0);

    // The default route moves to c1; c0 loses its address so a socket still
    // bound there could not get out.
    ASSERT_EQ(sh("ip route del default"), 0);
    ASSERT_EQ(sh("ip route add default via 192.168.78.1 dev c1"), 0);
    ASSERT_EQ(sh("ip addr flush dev c0"), 0);
    for (int i = 0; i < 100 && tun::tracker()->Get() && tun::tracker()->Get()->name != "c1"; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tun::tracker()->Get());
    EXPECT_EQ(tun::tracker()->Get()->name, "c1");
    EXPECT_EQ(roundTrip(), "ping");
    EXPECT_EQ(netns::tcpConnect("198.51.100.1", 7001), 0);
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
}

// Many connections at once, twice: the second round leaves descriptors and
// memory where the first left them.
TEST_F(ProxyNetns, AThousandConnectionsLeakNothing) {
    pid_t echo = echoServer(world_->peerNs, 7002);
    for (int i = 0; i < 100 && world_->peer("sh -c 'ss -ltn | grep -q :7002'") != 0; ++i)
        std::this_thread::sleep_for(50ms);
    start();
    constexpr int kConns = 1000;
    auto round = [&] {
        std::vector<int> socks;
        int echoed = 0;
        for (int i = 0; i < kConns; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7002);
            inet_pton(AF_INET, "198.51.100.1", &a.sin_addr);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                write(s, "hello", 5) == 5)
                socks.push_back(s);
            else
                close(s);
        }
        for (int s : socks) {
            pollfd p{s, POLLIN, 0};
            char buf[8];
            if (poll(&p, 1, 5000) == 1 && read(s, buf, sizeof buf) == 5) ++echoed;
        }
        for (int s : socks) close(s);
        return echoed;
    };
    // Every connection is over once the descriptors are back where they were.
    const size_t fds = openFds(), rss0 = rssKiB();
    auto settle = [&] {
        for (int i = 0; i < 200 && openFds() != fds; ++i) std::this_thread::sleep_for(50ms);
        return openFds();
    };
    EXPECT_EQ(round(), kConns);
    EXPECT_EQ(settle(), fds);
    const size_t rss = rssKiB();
    EXPECT_EQ(round(), kConns);
    EXPECT_EQ(settle(), fds);
    EXPECT_LT(rssKiB(), rss + 8 * 1024) << "RSS grew from " << rss << " KiB";
    std::cout << "descriptors " << fds << ", RSS before " << rss0 << " KiB, after the first round "
              << rss << " KiB, after the second " << rssKiB() << " KiB\n";
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    privateResolver();
    ::testing::InitGoogleTest(&argc, argv);
    int r = RUN_ALL_TESTS();
    if (!gResolverCopy.empty()) {
        umount(tun::kResolverFile);
        unlink(gResolverCopy.c_str());
    }
    return r;
}
