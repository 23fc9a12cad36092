// The TUN device in a namespace world: configuration, packets both ways,
// tear-down, leak blocking and the socket controller. The process gets a
// private mount namespace with a resolver file of its own, so the device's
// DNS writes never reach the machine's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "firewall/firewall.hpp"
#include "routing/iphelper.hpp"
#include "routing/testing/world.hpp"
#include "tun/leak.hpp"
#include "tun/tun.hpp"

using namespace ovrin;
using namespace ovrin::tun;
using namespace std::chrono_literals;
using netns::out;
using netns::sh;
using netns::tcpConnect;
using netns::udpEcho;

namespace {

// Set once the bind mount stands. The fixture skips its tests while it is false, so no test writes
// the machine's own resolver file.
bool gPrivateResolver = false;
// The file mounted over kResolverFile. Both paths lead to the same inode, so a test that writes
// here changes what the device reads there.
std::string gResolverCopy;

// An unreadable file gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Gives this process its own /etc/resolv.conf (before any thread exists).
void privateResolver() {
    if (geteuid() != 0) return;
    // Mounts made from here on belong to this process. Each early return leaves gPrivateResolver
    // false, so a failing step leads to skipped tests and not to failed ones.
    if (unshare(CLONE_NEWNS) != 0) return;
    // A new mount namespace may still share propagation with its parent. Making the whole tree
    // private keeps the bind mount below from showing up on the machine.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    gResolverCopy = "/tmp/ovrin-resolv-" + std::to_string(getpid());
    std::ofstream(gResolverCopy) << "nameserver 192.168.77.1\noptions edns0\n";
    // A bind mount is also the case writeInPlace exists for: a rename over this path would fail.
    if (mount(gResolverCopy.c_str(), kResolverFile, nullptr, MS_BIND, nullptr) != 0) return;
    gPrivateResolver = true;
}

// The configuration most tests share. The two /1 routes of a family cover its whole address space
// and are more specific than a default route, so they win without replacing it. The name holds a
// space, which exercises linuxName and the alias.
Config adapterConfig(std::vector<std::string> leaks = {}) {
    Config c;
    c.Name = "OVRIN VPN";
    c.Desc = c.Name;
    c.MTU = 1400;
    c.Gateway = {"10.255.83.1/30", "fd00:4a1b::2/128"};
    c.DNS = {"1.1.1.1"};
    c.AutoSystemRoutingTable = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "1.1.1.1/32"};
    c.AutoSystemWfpBlockLeak = leaks;
    return c;
}

void sendUdp(const std::string& addr, uint16_t port, uint32_t mark = 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // A mark of 0 leaves the socket as ordinary traffic. Passing firewall::kServiceMark would make
    // it count as the program's own.
    if (mark) setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
}

// Reads packets until an IPv4 one to dst:port turns up.
bool sawPacket(Tun& t, const std::string& dst, uint16_t port) {
    in_addr want{};
    inet_pton(AF_INET, dst.c_str(), &want);
    std::vector<uint8_t> buf(2048);
    // Other packets, such as the kernel's own IPv6 traffic on a new interface, may come first,
    // hence up to 64 tries. ReadPacket blocks, so the limit counts packets and not time.
    for (int i = 0; i < 64; ++i) {
        auto p = t.ReadPacket(buf);
        if (!p) return false;
        // 24 bytes are a 20-byte IPv4 header plus the two ports behind it. The high half of the
        // first byte is the IP version.
        if (p->size() < 24 || ((*p)[0] >> 4) != 4) continue;
        // The header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so
        // the destination port is read from bytes 22 and 23, high byte first.
        size_t ihl = ((*p)[0] & 15) * 4;
        uint16_t dport = static_cast<uint16_t>((*p)[ihl + 2] << 8 | (*p)[ihl + 3]);
        if (std::memcmp(p->data() + 16, &want, 4) == 0 && dport == port) return true;
    }
    return false;
}

// Gives a test a fresh network world, the resolver file in its starting state and a log it can
// search. A device is local to its test body and so is destroyed before TearDown runs.
class TunNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!netns::haveNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (!gPrivateResolver) GTEST_SKIP() << "needs a private mount namespace";
        // Written anew because a test that failed midway may have left the tunnel's text in the
        // file.
        std::ofstream(gResolverCopy) << "nameserver 192.168.77.1\noptions edns0\n";
        world_ = std::make_unique<netns::World>();
        ASSERT_TRUE(world_->ok());
        setLog([this](Severity, const std::string& s) {
            std::lock_guard l(logMu_);
            log_ += s + "\n";
        });
    }
    void TearDown() override {
        // The log callback captures this, so it is taken out before the fixture goes away. The
        // tracker is process-wide too, and would otherwise carry an interface of this world into
        // the next test.
        setLog(nullptr);
        setTracker(nullptr);
        world_.reset();
    }
    std::string logText() {
        std::lock_guard l(logMu_);
        return log_;
    }
    std::unique_ptr<netns::World> world_;
    // The device may log from its route-watch thread while the test reads the text.
    std::mutex logMu_;
    std::string log_;
};

}  // namespace

// Takes one device through its whole life: configured state, a packet each way, then teardown and
// the behaviour of a closed device.
TEST_F(TunNetns, StartConfiguresPacketsFlowAndCloseRemovesAll) {
    Config cfg = adapterConfig();
    // tunOnlyDNS must leave this server out, as the resolver file already names it; the skip-list
    // checks below depend on that.
    cfg.DNS.push_back("192.168.77.1");  // also the physical network's server
    auto t = NewTun(cfg);
    ASSERT_TRUE(t) << t.error().message();
    Tun& tun = **t;
    EXPECT_EQ(tun.Name(), "OVRIN-VPN");
    ASSERT_TRUE(tun.Start()) << logText();

    std::string link = out("ip addr show dev OVRIN-VPN");
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find("inet 10.255.83.1/30"), std::string::npos);
    EXPECT_NE(link.find("inet6 fd00:4a1b::2/128"), std::string::npos);
    EXPECT_NE(out("ip -d link show dev OVRIN-VPN").find("alias OVRIN VPN"), std::string::npos);
    std::string r4 = out("ip route show dev OVRIN-VPN"), r6 = out("ip -6 route show dev OVRIN-VPN");
    for (const char* p : {"0.0.0.0/1", "128.0.0.0/1", "1.1.1.1"})
        EXPECT_NE(r4.find(p), std::string::npos) << p << "\n" << r4;
    for (const char* p : {"::/1", "8000::/1"}) EXPECT_NE(r6.find(p), std::string::npos) << p;
    EXPECT_EQ(slurp(kResolverFile),
              "# written by OVRIN VPN while its tunnel runs\nnameserver 1.1.1.1\nnameserver "
              "192.168.77.1\noptions edns0\n# the file it replaced, put back when the tunnel "
              "stops or the service starts again:\n#= nameserver 192.168.77.1\n#= options edns0\n");
    auto row = routing::interfaceByName("OVRIN-VPN");
    EXPECT_TRUE(row && row->up) << "the adapter is up with its routes";
    // No leak names were configured, so Start must not install a filter table.
    EXPECT_EQ(out("nft list tables").find("tovo_tun"), std::string::npos) << "nothing to block";

    // Only the server that exists on the adapter alone is kept from the proxy
    // core's own resolver.
    EXPECT_TRUE(IsSkippedDNSServer("1.1.1.1:53"));
    // The IPv4-mapped form is the same server and must not slip past the list.
    EXPECT_TRUE(IsSkippedDNSServer("[::ffff:1.1.1.1]:53"));
    EXPECT_FALSE(IsSkippedDNSServer("192.168.77.1:53"));
    EXPECT_FALSE(IsSkippedDNSServer("not an address"));

    // Outbound: the kernel's packet reaches ReadPacket.
    sendUdp("198.51.100.77", 9999);
    EXPECT_TRUE(sawPacket(tun, "198.51.100.77", 9999));

    // Inbound: a packet written to the device reaches a socket.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7777);
    // The adapter's own address, so the kernel delivers the injected packet locally.
    inet_pton(AF_INET, "10.255.83.1", &a.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    uint8_t ip[20] = {0x45, 0, 0, 33, 0, 1, 0, 0, 64, 17, 0, 0, 198, 51, 100, 77, 10, 255, 83, 1};
    uint32_t sum = 0;
    // The header checksum: the 16-bit words are added with the two checksum bytes still zero, the
    // carries are folded back in, and the complement goes into bytes 10 and 11. The kernel drops a
    // packet whose header checksum is wrong.
    for (int i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    uint8_t udp[13] = {0x27, 0x0f, 0x1e, 0x61, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    // Header and payload go in as two parts, which is how WritePacket takes one packet: 20 + 13 =
    // 33 bytes, the length the header states.
    ASSERT_TRUE(tun.WritePacket(ip, udp));
    // Two seconds at most, so a lost packet fails the test instead of hanging it.
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zero-filled, so the five received bytes are already terminated for the string comparison.
    char got[16] = {};
    EXPECT_EQ(recv(s, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");
    close(s);

    ASSERT_TRUE(tun.Close());
    // ip exits with an error when the device does not exist, so a non-zero status shows that the
    // interface is gone.
    EXPECT_NE(sh("ip link show dev OVRIN-VPN"), 0);
    EXPECT_EQ(out("ip route show").find("0.0.0.0/1"), std::string::npos);
    EXPECT_EQ(slurp(kResolverFile), "nameserver 192.168.77.1\noptions edns0\n");
    EXPECT_FALSE(IsSkippedDNSServer("1.1.1.1:53"));
    // A second Close succeeds and does nothing.
    EXPECT_TRUE(tun.Close());
    std::vector<uint8_t> buf(64);
    auto p = tun.ReadPacket(buf);
    ASSERT_FALSE(p);
    // Callers tell an orderly end from a broken device by this error, in both directions.
    EXPECT_TRUE(p.error().is(kClosed));
    EXPECT_TRUE(tun.WritePacket(ip, udp).error().is(kClosed));
}

// A crash is simulated by saving the file's text while the tunnel runs and writing it back after a
// proper Close.
TEST_F(TunNetns, TheOriginalResolverFileOutlivesACrash) {
    const std::string original = "nameserver 192.168.77.1\noptions edns0\n";
    Config cfg = adapterConfig();
    auto t = NewTun(cfg);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start()) << logText();
    const std::string left = slurp(kResolverFile);  // what a crash leaves
    ASSERT_TRUE((*t)->Close());
    ASSERT_EQ(slurp(kResolverFile), original);

    // A crash's leftover: the machine's servers are still the original's,
    // and the service's next start puts the original back.
    std::ofstream(gResolverCopy) << left;
    EXPECT_EQ(systemDNSServers(), std::vector<base::Addr>{*base::Addr::parse("192.168.77.1")});
    ASSERT_TRUE(RestoreResolver());
    EXPECT_EQ(slurp(kResolverFile), original);
    // The second call finds a file without the marker and must leave it alone.
    ASSERT_TRUE(RestoreResolver());
    EXPECT_EQ(slurp(kResolverFile), original) << "a file that is not ours stays";

    // A tunnel started over the leftover keeps the original, not the leftover.
    std::ofstream(gResolverCopy) << left;
    t = NewTun(cfg);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start()) << logText();
    // Equal to the first tunnel's text: the original is unpacked and wrapped again, so leftovers
    // do not nest or grow.
    EXPECT_EQ(slurp(kResolverFile), left);
    ASSERT_TRUE((*t)->Close());
    EXPECT_EQ(slurp(kResolverFile), original);
}

// Start is not called, which shows that packet I/O and Close work on a device that was merely
// created.
TEST_F(TunNetns, CloseWakesABlockedReader) {
    Config c;
    c.Name = "idle0";
    auto t = NewTun(c);
    ASSERT_TRUE(t);
    std::optional<base::Error> err;
    std::thread reader([&] {
        std::vector<uint8_t> buf(2048);
        // Packets that happen to arrive are discarded; the loop ends with the first error.
        for (;;) {
            auto p = (*t)->ReadPacket(buf);
            if (!p) {
                err = p.error();
                return;
            }
        }
    });
    // Gives the reader time to block inside ReadPacket, so that Close has a sleeping thread to
    // wake.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE((*t)->Close());
    reader.join();
    // Read after join, so the reader's write to err is complete and visible.
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(kClosed));
}

// Checks the filters from four sides: DNS beside the adapter fails, other ports work, marked
// sockets pass, and queries into the adapter still arrive.
TEST_F(TunNetns, DnsLeakBlocking) {
    auto t = NewTun(adapterConfig({"53", "853", "windnsclient", "misconfigtun"}));
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start()) << logText();
    // The newline ends the expected text, so the log must list exactly these three names although
    // four were configured.
    EXPECT_NE(logText().find("[tun] blocked outside the TUN: 53, 853, windnsclient\n"),
              std::string::npos)
        << logText();
    EXPECT_NE(out("nft list tables").find("tovo_tun_OVRIN_VPN"), std::string::npos);
    // DNS outside the adapter is blocked, other traffic is not.
    EXPECT_NE(udpEcho("192.168.77.1", 53), 0);
    // 853 is the port of DNS over TLS, filtered like plain DNS; port 80 on the same host shows
    // that the host itself stays reachable.
    EXPECT_NE(tcpConnect("192.168.77.1", 853), 0);
    EXPECT_EQ(tcpConnect("192.168.77.1", 80), 0);
    // The program's own sockets pass.
    EXPECT_EQ(udpEcho("192.168.77.1", 53, firewall::kServiceMark), 0);
    // DNS into the adapter passes.
    sendUdp("1.1.1.1", 53);
    EXPECT_TRUE(sawPacket(**t, "1.1.1.1", 53));
    ASSERT_TRUE((*t)->Close());
    EXPECT_EQ(out("nft list tables").find("tovo_tun_OVRIN_VPN"), std::string::npos);
    // The echo that failed above now works, so the earlier failure came from the filters.
    EXPECT_EQ(udpEcho("192.168.77.1", 53), 0);
}

TEST_F(TunNetns, AllExceptLanBlocking) {
    sh("ip route add 198.51.100.1/32 via 192.168.77.1 dev c0");
    // Expanded here and again inside Start, so expanding names that are already expanded has to
    // work.
    auto t = NewTun(adapterConfig(*ExpandWfpBlockLeak({"allexceptlan"})));
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start()) << logText();
    EXPECT_NE(tcpConnect("198.51.100.1", 80), 0) << "public address outside the adapter";
    EXPECT_EQ(tcpConnect("192.168.77.1", 80), 0) << "the LAN stays reachable";
    EXPECT_NE(udpEcho("192.168.77.1", 53), 0) << "but not its DNS";
    EXPECT_NE(tcpConnect("192.168.77.1", 853), 0);
    // The same address answers a marked socket, so the server is up and the filter is what stopped
    // the unmarked one.
    EXPECT_EQ(tcpConnect("198.51.100.1", 80, firewall::kServiceMark), 0);
    sendUdp("203.0.113.9", 4000);
    EXPECT_TRUE(sawPacket(**t, "203.0.113.9", 4000));
    ASSERT_TRUE((*t)->Close());
    EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);
}

// The refusal comes after the interface was configured, so the test also shows that Close cleans
// up after a failed Start.
TEST_F(TunNetns, StartRefusesDnsBlockingWithoutDns) {
    Config c = adapterConfig({"all"});
    c.DNS.clear();
    auto t = NewTun(c);
    ASSERT_TRUE(t);
    auto st = (*t)->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "keeping the system's DNS inside the TUN needs dns to be set");
    EXPECT_TRUE((*t)->Close());
    EXPECT_NE(sh("ip link show dev OVRIN-VPN"), 0);
}

// Covers controlSocket without a tracker, with a physical interface, for a loopback destination
// and for an unknown network, and then makes a real connection.
TEST_F(TunNetns, SocketControllerBindsToThePhysicalInterface) {
    auto t = NewTun(adapterConfig());
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // No tracker is set yet. The call must fail rather than leave the socket unbound, since an
    // unbound socket would follow the routes into the TUN.
    auto st = controlSocket("tcp4", "198.51.100.1:80", s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "iface not found");
    close(s);

    // The updater is given the adapter's own index so that it does not pick the TUN as the
    // physical interface.
    setTracker(std::make_shared<InterfaceUpdater>(*(*t)->Index(), ""));
    tracker()->Update();
    ASSERT_TRUE(tracker()->Get());
    EXPECT_EQ(tracker()->Get()->name, "c0");

    // Does not connect: it reports whether controlSocket succeeded and which device the kernel
    // then names for the socket.
    auto connectVia = [](const char* network, const char* dst) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        auto st = controlSocket(network, std::string(dst) + ":80", fd);
        char dev[IFNAMSIZ] = {};
        socklen_t len = sizeof dev;
        getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
        close(fd);
        return std::make_pair(bool(st), std::string(dev));
    };
    EXPECT_EQ(connectVia("tcp4", "198.51.100.1"), std::make_pair(true, std::string("c0")));
    // A loopback destination succeeds with no device bound; tied to c0, the socket could not reach
    // 127.0.0.1.
    EXPECT_EQ(connectVia("tcp4", "127.0.0.1"), std::make_pair(true, std::string()));
    EXPECT_FALSE(connectVia("sctp", "198.51.100.1").first);

    // A bound socket leaves by c0 although the TUN's routes cover everything.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(controlSocket("tcp4", "198.51.100.1:80", fd));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, "198.51.100.1", &a.sin_addr);
    timeval tv{2, 0};
    // On Linux the send timeout also limits connect, so a handshake without an answer ends after
    // two seconds.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    close(fd);
    // Nothing reads the TUN here, so this handshake gets no answer and fails. It is the
    // counterpart that makes the bound connection above meaningful.
    EXPECT_NE(tcpConnect("198.51.100.1", 80, 0, 500), 0) << "unbound sockets go into the TUN";
    EXPECT_TRUE((*t)->Close());
}

TEST_F(TunNetns, TrackerFollowsTheDefaultRoute) {
    world_->secondLink();
    auto t = NewTun(adapterConfig());
    ASSERT_TRUE(t);
    // Set before Start, which updates the tracker and begins watching routes only if one exists by
    // then.
    setTracker(std::make_shared<InterfaceUpdater>(*(*t)->Index(), ""));
    ASSERT_TRUE((*t)->Start());
    ASSERT_TRUE(tracker()->Get());
    EXPECT_EQ(tracker()->Get()->name, "c0") << "the adapter's own routes are not candidates";
    auto name = [] {
        // No interface gives an empty name, so the absence of a candidate can be awaited like any
        // other value.
        auto c = tracker()->Get();
        return c ? c->name : std::string();
    };
    // Route changes arrive through the watch on their own time, so this polls for up to 100 * 20
    // ms, two seconds. It returns the last name seen, which then shows up in a failure message.
    auto await = [&](const std::string& want) {
        for (int i = 0; i < 100 && name() != want; ++i) std::this_thread::sleep_for(20ms);
        return name();
    };
    sh("ip route del default");
    // Metric 5 leaves room for the cheaper route added next: one without a metric counts as 0 for
    // IPv4 and wins.
    sh("ip route add default via 192.168.78.1 dev c1 metric 5");
    EXPECT_EQ(await("c1"), "c1");
    // The cheaper route wins again.
    sh("ip route add default via 192.168.77.1 dev c0");
    EXPECT_EQ(await("c0"), "c0");
    // A link that goes down is no candidate, whatever its routes.
    sh("ip route del default via 192.168.77.1");
    EXPECT_EQ(await("c1"), "c1");
    // With the default route through c0 already deleted, losing c1 leaves no candidate at all.
    sh("ip link set c1 down");
    EXPECT_EQ(await(""), "");
    EXPECT_NE(logText().find("[tun] update interface c1 "), std::string::npos);
    EXPECT_TRUE((*t)->Close());
}

int main(int argc, char** argv) {
    // Must come before any thread starts: unshare moves the calling thread alone, and threads
    // created later inherit its mount namespace.
    privateResolver();
    ::testing::InitGoogleTest(&argc, argv);
    int r = RUN_ALL_TESTS();
    // Set as soon as the copy is written, even if the bind mount then fails, so the temporary file
    // is removed either way.
    if (!gResolverCopy.empty()) {
        umount(kResolverFile);
        unlink(gResolverCopy.c_str());
    }
    return r;
}
