// The kernel's TCP and UDP (curl, nc, iperf3, Python's sockets) in a network
// namespace talk through a TUN into the stack, which terminates everything and
// echoes it or relays it to a loopback server of this process's own
// namespace. Loss, delay and reordering come from a device between the TUN
// and the stack (this kernel has no netem; see lab::Impairment), and the
// kernel also drops the stack's packets at random on arrival (nftables).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "routing/testing/world.hpp"
#include "stack/lab/lab.hpp"

namespace ovrin::stack {
namespace {

using netns::out;
using netns::sh;

const std::string kPeer = std::string(OVRIN_SOURCE_DIR) + "/src/stack/lab/peer.py";
constexpr uint16_t kHttpPort = 18080, kIperfPort = 15201;

bool privateNet = false;

pid_t spawn(const std::string& cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Port 7 echoes; 80 goes to the HTTP server and 5201 to iperf3, both on
// this namespace's loopback.
class Switch final : public ConnectionHandler {
  public:
    void HandleConnection(Connection conn, Destination d) override {
        if (d.network == Network::Udp || d.address.port() == 7)
            return echo.HandleConnection(std::move(conn), d);
        auto& to = d.address.port() == 5201 ? iperf : http;
        to.HandleConnection(std::move(conn), d);
    }
    lab::EchoHandler echo;
    lab::RelayHandler http{{*base::Addr::parse("127.0.0.1"), kHttpPort}};
    lab::RelayHandler iperf{{*base::Addr::parse("127.0.0.1"), kIperfPort}};
};

class StackNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!privateNet) GTEST_SKIP() << "needs root and network namespaces";
        static int seq = 0;
        ns_ = "stk" + std::to_string(getpid()) + "-" + std::to_string(seq++);
        dev_ = "stk" + std::to_string(getpid() % 100000) + "t" + std::to_string(seq);
        ASSERT_EQ(sh("ip netns add " + ns_), 0);
        auto t = lab::openTun(dev_, offload());
        ASSERT_TRUE(t) << t.error().message();
        tun_ = std::move(*t);
        ASSERT_EQ(sh("ip link set " + dev_ + " netns " + ns_), 0);
        for (const char* c :
             {"ip link set lo up", "ip link set {d} mtu 1500 up",
              "ip addr add 10.77.0.1/24 dev {d}", "ip -6 addr add fd77::1/64 dev {d} nodad",
              "ip route add default dev {d}", "ip -6 route add default dev {d}"}) {
            std::string cmd = c;
            for (size_t at; (at = cmd.find("{d}")) != std::string::npos;) cmd.replace(at, 3, dev_);
            ASSERT_EQ(inNs(cmd), 0) << cmd;
        }
        start(device());
    }
    virtual ovrin::tun::Tun& device() { return *tun_; }
    virtual bool offload() { return false; }
    virtual ConnectionHandler* handler() { return &handler_; }
    virtual Options options() { return {.mtu = 1500}; }
    void start(ovrin::tun::Tun& dev) {
        auto s = NewStack(base::Context(), handler(), dev, options());
        ASSERT_TRUE(s);
        stack_ = std::move(*s);
        stack_->Start();
    }
    void TearDown() override {
        if (stack_) (void)stack_->Close();
        if (delayed_) (void)delayed_->Close();
        if (tun_) (void)tun_->Close();
        stack_.reset();
        delayed_.reset();
        tun_.reset();
        for (pid_t p : servers_) stop(p);
        if (!ns_.empty()) sh("ip netns del " + ns_);
    }
    int inNs(const std::string& cmd) { return sh("ip netns exec " + ns_ + " " + cmd); }
    std::string outNs(const std::string& cmd) {
        return out("ip netns exec " + ns_ + " " + cmd + " 2>&1");
    }
    // Random loss of the stack's packets as they arrive.
    void lose(int percent) {
        std::string p = std::to_string(percent);
        std::string rules =
            "add table inet lossy; "
            "add chain inet lossy in { type filter hook prerouting priority -300; }; "
            "add rule inet lossy in iifname \"" +
            dev_ + "\" numgen random mod 100 < " + p + " drop";
        ASSERT_EQ(inNs("nft '" + rules + "'"), 0);
    }
    void serve(const std::string& cmd) { servers_.push_back(spawn(cmd)); }
    // Waits until something listens on the loopback port.
    bool listening(uint16_t port) {
        for (int i = 0; i < 100; i++) {
            if (netns::tcpConnect("127.0.0.1", port) == 0) return true;
            usleep(50000);
        }
        return false;
    }

    Switch handler_;
    std::string ns_, dev_;
    std::unique_ptr<ovrin::tun::Tun> tun_, delayed_;
    std::unique_ptr<Stack> stack_;
    std::vector<pid_t> servers_;
};

TEST_F(StackNetns, PingsAreAnswered) {
    EXPECT_EQ(inNs("ping -c 2 -i 0.2 -W 2 198.51.100.7"), 0);
    EXPECT_EQ(inNs("ping -6 -c 2 -i 0.2 -W 2 2001:db8::7"), 0);
    // Large pings arrive in fragments and are answered in fragments.
    EXPECT_EQ(inNs("ping -c 2 -i 0.2 -W 2 -s 4000 198.51.100.7"), 0);
    EXPECT_GE(stack_->counters().echoReplies, 6u);
    EXPECT_GE(stack_->counters().reassembled, 2u);
}

// The stack on an impaired device: its packets and the kernel's are lost,
// delayed and reordered.
template <int Loss, int DelayMs, int JitterMs>
class StackNetnsImpaired : public StackNetns {
  protected:
    ovrin::tun::Tun& device() override {
        delayed_ = lab::impaired(
            *tun_, {std::chrono::milliseconds(DelayMs), std::chrono::milliseconds(JitterMs), Loss});
        return *delayed_;
    }
    void echo(int bytes) {
        lose(Loss);
        for (const char* addr : {"198.51.100.7", "2001:db8::7"}) {
            std::string got = outNs("timeout 60 " + kPeer + " tcp-echo " + addr + " 7 " +
                                    std::to_string(bytes) + "; echo rc=$?");
            EXPECT_NE(got.find("rc=0"), std::string::npos) << addr << ": " << got;
        }
        Counters k = stack_->counters();
        std::cout << "retransmits " << k.tcpRetransmits << ", recoveries " << k.tcpRecoveries
                  << ", time-outs " << k.tcpTimeouts << ", SACK blocks in " << k.tcpSackBlocksIn
                  << " out " << k.tcpSackBlocksOut << ", held " << k.tcpOutOfOrder << "\n";
        // Both sides lost segments: we retransmitted on SACK blocks from the
        // kernel, and told it of the holes it left.
        EXPECT_GT(k.tcpRetransmits, 0u);
        EXPECT_GT(k.tcpRecoveries, 0u);
        EXPECT_GT(k.tcpSackBlocksIn, 0u);
        EXPECT_GT(k.tcpSackBlocksOut, 0u);
        EXPECT_GT(k.tcpOutOfOrder, 0u);
    }
};

using Loss1 = StackNetnsImpaired<1, 0, 0>;
using Loss5 = StackNetnsImpaired<5, 0, 0>;
using Reordered = StackNetnsImpaired<1, 5, 2>;

TEST_F(Loss1, TcpIsByteExact) {
    echo(4 << 20);
}
TEST_F(Loss5, TcpIsByteExact) {
    echo(1 << 20);
}
// 5 ms plus up to 2 ms: back-to-back packets arrive out of order, both ways.
TEST_F(Reordered, TcpIsByteExact) {
    echo(1 << 20);
}

TEST_F(StackNetns, CurlNcAndIperfThroughTheRelay) {
    char dir[] = "/tmp/stack-http-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string file = std::string(dir) + "/blob";
    {
        std::ofstream f(file, std::ios::binary);
        std::mt19937 r(7);
        for (int i = 0; i < (8 << 20) / 4; i++) {
            uint32_t v = r();
            f.write(reinterpret_cast<char*>(&v), 4);
        }
    }
    serve("/usr/bin/python3 -m http.server -b 127.0.0.1 -d " + std::string(dir) + " " +
          std::to_string(kHttpPort));
    serve("iperf3 -s -B 127.0.0.1 -p " + std::to_string(kIperfPort));
    ASSERT_TRUE(listening(kHttpPort));
    ASSERT_TRUE(listening(kIperfPort));
    std::string want = out("sha256sum < " + file);
    for (const char* url : {"http://203.0.113.9/blob", "http://[2001:db8::9]/blob"})
        EXPECT_EQ(outNs(std::string("curl -sS --max-time 30 ") + url + " | sha256sum"), want)
            << url;
    // nc: half-close after the file, the echo comes back whole.
    EXPECT_EQ(outNs("sh -c 'nc -N -w 10 198.51.100.7 7 < " + file + " | sha256sum'"), want);
    std::string ip = outNs("iperf3 -c 198.51.100.5 -p 5201 -t 1 -J");
    EXPECT_NE(ip.find("\"sum_received\""), std::string::npos) << ip;
    EXPECT_EQ(ip.find("\"error\""), std::string::npos) << ip;
    ip = outNs("iperf3 -c 2001:db8::5 -p 5201 -t 1 -R -J");
    EXPECT_EQ(ip.find("\"error\""), std::string::npos) << ip;
    EXPECT_EQ(handler_.http.failures + handler_.iperf.failures, 0u);
    sh("rm -rf " + std::string(dir));
}

TEST_F(StackNetns, UdpFlowsBothWaysIncludingFragmentedDatagrams) {
    for (const char* addr : {"198.51.100.7", "2001:db8::7"})
        for (int size : {1, 1200, 8000, 60000}) {
            std::string got = outNs(kPeer + " udp-echo " + addr + " 9 " + std::to_string(size) +
                                    " 10; echo rc=$?");
            EXPECT_NE(got.find("rc=0"), std::string::npos) << addr << " " << size << ": " << got;
        }
    Counters k = stack_->counters();
    EXPECT_GT(k.reassembled, 0u);
    EXPECT_GT(k.fragmentsSent, 0u);
    EXPECT_EQ(k.fragmentDropped, 0u);
}

// On an offloading adapter: the kernel hands over packets of up to 64 KiB,
// and the data path joins the stack's segments into large packets.
class StackNetnsOffload : public StackNetns {
  protected:
    bool offload() override { return true; }
};

TEST_F(StackNetnsOffload, TcpIsByteExactInLargePackets) {
    for (const char* addr : {"198.51.100.7", "2001:db8::7"}) {
        std::string got = outNs("timeout 60 " + kPeer + " tcp-echo " + addr + " 7 " +
                                std::to_string(16 << 20) + "; echo rc=$?");
        EXPECT_NE(got.find("rc=0"), std::string::npos) << addr << ": " << got;
    }
    Counters k = stack_->counters();
    // Far fewer packets in than 16 MiB in 1460-byte segments would take.
    EXPECT_LT(k.packetsIn, 2u * (16 << 20) / 1460 / 2);
}

// The stack as a client with addresses of its own dials the kernel's TCP
// and sends to its UDP.
class StackNetnsClient : public StackNetns {
  protected:
    ConnectionHandler* handler() override { return nullptr; }
    Options options() override {
        return {.mtu = 1500,
                .verify = true,
                .addresses = {*base::Addr::parse("10.77.0.9"), *base::Addr::parse("fd77::9")}};
    }
};

TEST_F(StackNetnsClient, DialsTheKernelsTcpAndUdp) {
    EXPECT_EQ(inNs("ping -c 1 -W 2 10.77.0.9"), 0);
    for (const char* addr : {"10.77.0.1", "fd77::1"}) {
        pid_t srv = spawn("ip netns exec " + ns_ + " " + kPeer + " serve " + addr + " 7000");
        servers_.push_back(srv);
        auto remote = *base::AddrPort::parse(std::string(addr).find(':') != std::string::npos
                                                 ? "[" + std::string(addr) + "]:7000"
                                                 : std::string(addr) + ":7000");
        base::Result<std::shared_ptr<TcpConn>> c = base::fail("not tried");
        for (int i = 0; i < 50; i++) {
            auto [ctx, cancel] =
                base::Context::withTimeout(base::Context(), std::chrono::seconds(3));
            c = stack_->DialTCP(ctx, remote);
            cancel();
            if (c || !c.error().is(kRefused)) break;
            usleep(50000);  // not listening yet
        }
        ASSERT_TRUE(c) << addr << ": " << c.error().message();
        // UDP first: the server ends with its TCP connection.
        auto u = stack_->DialUDP();
        ASSERT_TRUE(u);
        std::string dgram(3000, 'u');  // in fragments both ways
        auto sentN =
            (*u)->writeTo({reinterpret_cast<uint8_t*>(dgram.data()), dgram.size()}, remote);
        ASSERT_TRUE(sentN);
        (*u)->setReadDeadline(base::SteadyClock::now() + std::chrono::seconds(3));
        uint8_t buf[65536];
        auto r = (*u)->readFrom(buf);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->first, dgram.size());
        EXPECT_EQ(r->second, remote);
        std::string sent(300000, 'x');
        for (size_t i = 0; i < sent.size(); i++) sent[i] = char('a' + i % 23);
        ASSERT_TRUE((*c)->write(sent));
        ASSERT_TRUE((*c)->closeWrite());
        std::string got;
        for (;;) {
            auto n = (*c)->read(buf);
            if (!n) {
                EXPECT_TRUE(n.error().is(base::kEndOfStream)) << n.error().message();
                break;
            }
            got.append(reinterpret_cast<char*>(buf), *n);
        }
        EXPECT_EQ(got, sent) << addr;
        (*c)->close();
    }
    // Nobody listens: refused.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(3));
    auto refused = stack_->DialTCP(ctx, *base::AddrPort::parse("10.77.0.1:7999"));
    cancel();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(kRefused));
}

}  // namespace
}  // namespace ovrin::stack

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A network namespace of the process's own (before any thread starts):
    // the loopback servers and the TUN's end live here, apart from the machine.
    if (ovrin::netns::haveNamespaces() && unshare(CLONE_NEWNET) == 0) {
        ovrin::stack::privateNet = ovrin::netns::sh("ip link set lo up") == 0;
    }
    return RUN_ALL_TESTS();
}
