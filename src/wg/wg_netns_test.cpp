// Our device against Debian's wireguard-go, in two network namespaces joined
// by a veth pair. Our side runs in this process (its threads are started inside
// namespace A); wireguard-go runs in B and is set up with the stock wg tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding.hpp"
#include "wg/device.hpp"
#include "wg/tun_port.hpp"
#include "wg/uapi.hpp"
#include "wg/uapi_socket.hpp"

// POSIX has programs declare this themselves; startGo copies it for the child.
extern char** environ;

namespace ovrin::wg {
namespace {

// The braces make the redirection cover a whole && chain, not just its last command. Returns the
// exit status, 0 for success.
int sh(const std::string& cmd) {
    return WEXITSTATUS(std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()));
}

std::string out(const std::string& cmd) {
    std::string s;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return s;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    pclose(f);
    return s;
}

std::string b64(const Key& k) {
    return base::base64Encode(k);
}

// The first value of key= in a get text, or -1.
long long value(const std::string& text, const std::string& key) {
    // The line feed in front keeps a key from matching inside a longer one, which is why get()
    // puts one before the first line.
    size_t p = text.find("\n" + key + "=");
    if (p == std::string::npos) return -1;
    // Skips the line feed, the key and '=': for rx_bytes that is 8 + 2 = 10 characters. stoll
    // stops at the end of the number.
    return std::stoll(text.substr(p + key.size() + 2));
}

class wgInterop : public ::testing::Test {
  protected:
    std::string id = std::to_string(getpid());
    std::string nsA = "wgA" + id, nsB = "wgB" + id, ifA = "wga" + id, ifB = "wgb" + id;
    Key privA = generatePrivate(), privB = generatePrivate();
    std::string keyFileB = "/tmp/wgB" + id + ".key";
    pid_t goPid = -1;
    // Each refers to the one before it: port holds a reference to *tun, and dev is built on *port.
    // They must be destroyed in the reverse order.
    std::unique_ptr<tun::DataPath> tun;
    std::unique_ptr<TunPort> port;
    std::unique_ptr<Device> dev;

    void SetUp() override {
        // A skip or failed assertion here still leads to TearDown, so that one has to cope with
        // members that were never set.
        if (geteuid() != 0 || sh("command -v wireguard-go && command -v wg") != 0)
            GTEST_SKIP() << "needs root, wireguard-go and wg";
        ASSERT_EQ(sh("ip netns add " + nsA + " && ip netns add " + nsB), 0);
        ASSERT_EQ(sh("ip link add vA" + id + " type veth peer name vB" + id + " && ip link set vA" +
                     id + " netns " + nsA + " && ip link set vB" + id + " netns " + nsB),
                  0);
        ASSERT_EQ(sh("ip -n " + nsA + " addr add 10.99.0.1/24 dev vA" + id + " && ip -n " + nsA +
                     " link set vA" + id + " up && ip -n " + nsA + " link set lo up"),
                  0);
        ASSERT_EQ(sh("ip -n " + nsB + " addr add 10.99.0.2/24 dev vB" + id + " && ip -n " + nsB +
                     " link set vB" + id + " up && ip -n " + nsB + " link set lo up"),
                  0);
        // nodad skips duplicate address detection; otherwise the addresses would stay tentative
        // and unusable for a moment.
        ASSERT_EQ(sh("ip -n " + nsA + " addr add fd99::1/64 dev vA" + id + " nodad && ip -n " +
                     nsB + " addr add fd99::2/64 dev vB" + id + " nodad"),
                  0);
        FILE* f = fopen(keyFileB.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "%s\n", b64(privB).c_str());
        fclose(f);
        startOurs();
    }

    void TearDown() override {
        if (dev) dev->close();
        dev.reset();
        port.reset();
        tun.reset();
        stopGo();
        sh("ip netns del " + nsA);
        sh("ip netns del " + nsB);
        unlink(keyFileB.c_str());
    }

    // Starts wireguard-go in B; `peerKey` is the key it accepts for us, and
    // `withEndpoint` lets it initiate.
    void startGo(const Key& peerKey, bool withEndpoint) {
        // ip netns exec replaces itself with the command, and -f keeps that in the foreground, so
        // goPid is wireguard-go's own process and stopGo can signal it.
        const char* argv[] = {"ip",           "netns", "exec",      nsB.c_str(),
                              "wireguard-go", "-f",    ifB.c_str(), nullptr};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.emplace_back("WG_PROCESS_FOREGROUND=1");
        // The pointers are taken only after env is complete, because growing it could move the
        // strings.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&goPid, "ip", &fa, nullptr, const_cast<char**>(argv), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&fa);
        // Polls 50 times at 100 ms, about 5 s. The socket matters as much as the interface, since
        // wg configures the process through it.
        bool ready = false;
        for (int i = 0; i < 50 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ready = sh("ip -n " + nsB + " link show " + ifB) == 0 &&
                    sh("test -S /var/run/wireguard/" + ifB + ".sock") == 0;
        }
        ASSERT_TRUE(ready);
        std::string cmd = "ip netns exec " + nsB + " wg set " + ifB + " private-key " + keyFileB +
                          " listen-port 51820 peer " + b64(publicOf(peerKey)) +
                          " allowed-ips 10.200.0.1/32,fd00:200::1/128";
        if (withEndpoint) cmd += " endpoint 10.99.0.1:51820";
        ASSERT_EQ(sh(cmd), 0);
        ASSERT_EQ(sh("ip -n " + nsB + " addr add 10.200.0.2/24 dev " + ifB + " && ip -n " + nsB +
                     " addr add fd00:200::2/64 dev " + ifB + " nodad && ip -n " + nsB +
                     " link set " + ifB + " up"),
                  0);
    }

    void stopGo() {
        // kill treats -1 as every process it may signal and 0 as the whole process group, so
        // neither may get through.
        if (goPid <= 0) return;
        kill(goPid, SIGTERM);
        int st = 0;
        // Waiting for the exit matters when a test restarts the peer: the same interface name and
        // socket path are used again.
        waitpid(goPid, &st, 0);
        goPid = -1;
    }

    // Our device in A: TUN, binding and loops are all made inside A.
    void startOurs() {
        // A network namespace belongs to a thread, not the process, so the current one is
        // remembered through thread-self, and threads created after setns inherit A.
        int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/var/run/netns/" + nsA).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(self, 0);
        ASSERT_GE(target, 0);
        ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
        auto t = tun::openAdapter(ifA, {.queues = 2, .offload = true, .mtu = 1420});
        // Failures in here use EXPECT, and t is asserted only later: an early return would leave
        // the test thread in namespace A.
        if (t) {
            tun = std::move(*t);
            port = std::make_unique<TunPort>(*tun);
            dev = std::make_unique<Device>(*port, makeBind());
            std::string cfg =
                "private_key=" + keyHex(privA) +
                "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + keyHex(publicOf(privB)) +
                "\nendpoint=10.99.0.2:51820\npersistent_keepalive_interval=0\n"
                "replace_allowed_ips=true\nallowed_ip=10.200.0.2/32\nallowed_ip=fd00:200::2/128\n";
            auto st = dev->ipcSet(cfg);
            EXPECT_TRUE(st) << st.error().message();
            auto up = dev->up();
            EXPECT_TRUE(up) << up.error().message();
        }
        setns(self, CLONE_NEWNET);
        close(self);
        close(target);
        ASSERT_TRUE(t) << t.error().message();
        ASSERT_EQ(sh("ip -n " + nsA + " addr add 10.200.0.1/24 dev " + ifA + " && ip -n " + nsA +
                     " addr add fd00:200::1/64 dev " + ifA + " nodad && ip -n " + nsA +
                     " link set " + ifA + " up"),
                  0);
    }

    std::string get() {
        auto t = dev->ipcGet();
        return t ? "\n" + *t : "";
    }

    bool pingFrom(const std::string& ns, const std::string& addr, int tries) {
        // Each try sends one echo request and waits up to a second, so tries is roughly the limit
        // in seconds.
        for (int i = 0; i < tries; ++i)
            if (sh("ip netns exec " + ns + " ping -c 1 -W 1 " + addr) == 0) return true;
        return false;
    }
};

TEST_F(wgInterop, WrongPeerKeyNeverCompletes) {
    startGo(generatePrivate(), false);  // B expects someone else
    EXPECT_FALSE(pingFrom(nsA, "10.200.0.2", 3));
    std::string g = get();
    EXPECT_EQ(value(g, "last_handshake_time_sec"), 0) << g;
    EXPECT_EQ(value(g, "rx_bytes"), 0) << g;
    EXPECT_GT(value(g, "tx_bytes"), 0) << g;  // our initiations went out

    // The other way round: the peer knows us and initiates, but we expect
    // another key.
    stopGo();
    // No endpoint is given for the new peer, so this side has nowhere to send and only B can
    // start.
    ASSERT_TRUE(dev->ipcSet("replace_peers=true\npublic_key=" +
                            keyHex(publicOf(generatePrivate())) + "\nallowed_ip=10.200.0.2/32\n"));
    startGo(privA, true);
    EXPECT_FALSE(pingFrom(nsB, "10.200.0.1", 3));
    EXPECT_EQ(value(get(), "last_handshake_time_sec"), 0);
    // The tool prints a key, a tab and a Unix time; a real one does not begin with 0.
    EXPECT_NE(out("ip netns exec " + nsB + " wg show " + ifB + " latest-handshakes").find("\t0"),
              std::string::npos);
}

TEST_F(wgInterop, HandshakesBothWaysCarriesTcpAndRekeysAfterRestart) {
    startGo(privA, false);
    // We initiate.
    ASSERT_TRUE(pingFrom(nsA, "10.200.0.2", 3));
    std::string g = get();
    long long first = value(g, "last_handshake_time_sec");
    // Above 10^9 the value has to be real wall-clock time, not 0 or time since boot.
    EXPECT_GT(first, 1'000'000'000) << g;
    EXPECT_GE(value(g, "last_handshake_time_nsec"), 0) << g;
    EXPECT_GT(value(g, "rx_bytes"), 0) << g;
    EXPECT_GT(value(g, "tx_bytes"), 0) << g;
    EXPECT_NE(g.find("\nendpoint=10.99.0.2:51820\n"), std::string::npos) << g;
    EXPECT_NE(g.find("\nallowed_ip=10.200.0.2/32\n"), std::string::npos) << g;

    // A TCP transfer both ways through the tunnel, by the kernel's TCP.
    ASSERT_EQ(sh("ip netns exec " + nsB + " iperf3 -s -1 -D -B 10.200.0.2 && sleep 0.3"), 0);
    // The server takes a single client (-1), so each direction needs a new one. timeout keeps a
    // stalled transfer from hanging the test.
    EXPECT_EQ(sh("ip netns exec " + nsA + " timeout 20 iperf3 -c 10.200.0.2 -n 20M"), 0);
    ASSERT_EQ(sh("ip netns exec " + nsB + " iperf3 -s -1 -D -B 10.200.0.2 && sleep 0.3"), 0);
    EXPECT_EQ(sh("ip netns exec " + nsA + " timeout 20 iperf3 -c 10.200.0.2 -n 20M -R"), 0);
    // iperf3 counts M as 1024 * 1024, so the -R run alone brings in 20,971,520 bytes.
    EXPECT_GT(value(get(), "rx_bytes"), 20'000'000);

    // The peer restarts without our endpoint: our old session is dead at its
    // end, and we must notice and handshake again on our own.
    stopGo();
    startGo(privA, false);
    // Thirty tries, because WireGuard starts a new handshake only after about 15 seconds of
    // sending without an answer.
    ASSERT_TRUE(pingFrom(nsA, "10.200.0.2", 30));
    long long second = value(get(), "last_handshake_time_sec");
    EXPECT_GT(second, first);

    // It restarts again, now knowing our endpoint, and initiates itself.
    stopGo();
    // Times are compared in whole seconds, so the next handshake must fall in a later second than
    // the last.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    startGo(privA, true);
    ASSERT_TRUE(pingFrom(nsB, "10.200.0.1", 3));
    EXPECT_GT(value(get(), "last_handshake_time_sec"), second);
}

TEST_F(wgInterop, Ipv6EndpointInterfacePinningAndBlackHole) {
    startGo(privA, false);
    // Without replace_peers this changes only the endpoint; the dump below still expects both
    // allowed IPs.
    ASSERT_TRUE(
        dev->ipcSet("public_key=" + keyHex(publicOf(privB)) + "\nendpoint=[fd99::2]:51820\n"));
    ASSERT_TRUE(pingFrom(nsA, "10.200.0.2", 3));
    EXPECT_NE(get().find("\nendpoint=[fd99::2]:51820\n"), std::string::npos);
    // IPv6 inside the tunnel too, with TCP in both directions.
    ASSERT_TRUE(pingFrom(nsA, "fd00:200::2", 3));
    ASSERT_EQ(sh("ip netns exec " + nsB + " iperf3 -s -1 -D -B fd00:200::2 && sleep 0.3"), 0);
    EXPECT_EQ(sh("ip netns exec " + nsA + " timeout 20 iperf3 -c fd00:200::2 -n 10M"), 0);
    ASSERT_EQ(sh("ip netns exec " + nsB + " iperf3 -s -1 -D -B fd00:200::2 && sleep 0.3"), 0);
    EXPECT_EQ(sh("ip netns exec " + nsA + " timeout 20 iperf3 -c fd00:200::2 -n 10M -R"), 0);

    // The stock tool reads our configuration text over the socket.
    auto sock = UapiSocket::listen(*dev, "/var/run/wireguard/" + ifA + ".sock");
    ASSERT_TRUE(sock) << sock.error().message();
    std::string dump = out("ip netns exec " + nsA + " wg show " + ifA + " dump");
    EXPECT_NE(dump.find(b64(publicOf(privB)) +
                        "\t(none)\t[fd99::2]:51820\t10.200.0.2/32,fd00:200::2/128\t"),
              std::string::npos)
        << dump;

    // With -o the line begins with the index, as in "7: vA...", and atoi stops at the colon. 0
    // would mean no output, and 1 is loopback.
    int veth = std::atoi(out("ip -n " + nsA + " -o link show vA" + id).c_str());
    ASSERT_GT(veth, 1);
    struct Step {
        uint32_t index;
        bool blackhole, passes;
    } steps[] = {{1 /* lo */, false, false},
                 {uint32_t(veth), false, true},
                 {0, true, false},
                 {0, false, true}};
    // Pinning to lo cuts B off, pinning to the veth restores it, and the black hole stops traffic
    // with no interface given. The last step clears both, showing that neither setting sticks.
    for (const auto& st : steps) {
        ASSERT_TRUE(dev->bindToInterface(6, st.index, st.blackhole));
        EXPECT_EQ(pingFrom(nsA, "10.200.0.2", st.passes ? 3 : 2), st.passes)
            << st.index << " " << st.blackhole;
    }
    // Ends the socket's thread, which uses the device, while the device still exists.
    sock->reset();
}

}  // namespace
}  // namespace ovrin::wg
