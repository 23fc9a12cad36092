// The data path against the kernel's own TCP: two bare adapters in two
// network namespaces joined by a wire made of this process's reads and writes,
// with offload on and off, large packets split or kept whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "tun/offload.hpp"
#include "tun/path.hpp"

namespace ovrin::tun {
namespace {

// The braces group the whole command, so the redirection silences both halves of an "a && b" list
// such as the one adapter() passes. The result is the shell's exit status, 0 on success.
int sh(const std::string& cmd) {
    return WEXITSTATUS(std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()));
}

struct Case {
    const char* name;
    bool offload;
    Large mode;
};

class PathWire : public ::testing::TestWithParam<Case> {
  protected:
    // The process id keeps the namespace and interface names of concurrent runs apart. "tpa" plus
    // a seven-digit id is 10 characters, within Linux's limit of 15 for an interface name.
    std::string id = std::to_string(getpid());
    std::string nsA = "tpA" + id, nsB = "tpB" + id;

    void SetUp() override {
        // Creating the first namespace doubles as the probe for what the test needs. Once it has
        // worked, a failure to create the second is a real one.
        if (geteuid() != 0 || sh("ip netns add " + nsA) != 0)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_EQ(sh("ip netns add " + nsB), 0);
    }
    // Also runs after a skip, when there may be nothing to delete, so the statuses are ignored.
    void TearDown() override {
        sh("ip netns del " + nsA);
        sh("ip netns del " + nsB);
    }

    // Runs f with the calling thread in namespace ns.
    template <typename F>
    void in(const std::string& ns, F f) {
        // setns() moves only the calling thread, so the way back is that thread's own namespace,
        // opened before the switch. A fatal assertion inside f returns from f alone, and the
        // thread still switches back.
        int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
        f();
        setns(self, CLONE_NEWNET);
        close(self);
        close(target);
    }

    // The interface belongs to the namespace it is created in, but its descriptors work from any,
    // so the forwarding threads never switch. A failed open leaves the result null, which the
    // caller has to check. The /24 also gives each side its route to the other.
    std::unique_ptr<DataPath> adapter(const std::string& ns, const std::string& name,
                                      const std::string& addr, bool offload) {
        std::unique_ptr<DataPath> p;
        in(ns, [&] {
            auto r = openAdapter(name, {.queues = 2, .offload = offload, .mtu = 1420});
            ASSERT_TRUE(r) << r.error().message();
            p = std::move(*r);
        });
        EXPECT_EQ(sh("ip -n " + ns + " addr add " + addr + "/24 dev " + name + " && ip -n " + ns +
                     " link set " + name + " up"),
                  0);
        return p;
    }

    // A socket stays in the namespace it was created in, so bind, connect and send can later run
    // outside in().
    int socketIn(const std::string& ns, int type) {
        int s = -1;
        in(ns, [&] { s = socket(AF_INET, type | SOCK_CLOEXEC, 0); });
        return s;
    }
};

sockaddr_in v4(const char* addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// One Seen is shared by the threads of both directions and all queues, hence the atomics.
struct Seen {
    std::atomic<size_t> packets{0}, large{0}, longest{0};
};

// Moves every packet from one adapter's queue to the other until closed.
void forward(DataPath& from, size_t q, DataPath& to, Large mode, Seen& seen) {
    // A packet kept whole may need kMaxPacket bytes, while 2048 is enough for pieces within the
    // adapters' MTU of 1420.
    size_t size = mode == Large::Keep ? kMaxPacket : 2048;
    std::vector<uint8_t> mem(16 * size);
    std::vector<Packet> pkts(16);
    for (;;) {
        // Each round hands read() fresh descriptors, as the last round's results are still in
        // them. In the split mode, packet 3 starts at byte 3 * 2048 = 6144 of mem.
        for (size_t i = 0; i < pkts.size(); ++i) pkts[i] = {mem.data() + i * size, size, 0, 0, {}};
        auto n = from.read(q, pkts, mode);
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) {
            ++seen.packets;
            if (pkts[i].gso.kind != Gso::Kind::None) ++seen.large;
            if (pkts[i].len > seen.longest) seen.longest = pkts[i].len;
        }
        // The descriptors go on as read() filled them, gso included, so a large packet kept whole
        // is written as one. A failure here or in read() is what ends the thread.
        if (!to.write(q, {pkts.data(), *n})) return;
    }
}

TEST_P(PathWire, KernelTcpCrossesAndARefusedPacketIsLostAlone) {
    const Case c = GetParam();
    auto a = adapter(nsA, "tpa" + id, "10.31.0.1", c.offload);
    auto b = adapter(nsB, "tpb" + id, "10.31.0.2", c.offload);
    ASSERT_TRUE(a && b);
    Seen seen;
    std::vector<std::thread> wire;
    // A read blocks, so each queue has its own thread per direction.
    for (size_t q = 0; q < a->queues(); ++q) {
        wire.emplace_back([&, q] { forward(*a, q, *b, c.mode, seen); });
        wire.emplace_back([&, q] { forward(*b, q, *a, c.mode, seen); });
    }

    int lis = socketIn(nsB, SOCK_STREAM);
    sockaddr_in at = v4("10.31.0.2", 5001);
    ASSERT_EQ(bind(lis, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(lis, 1), 0);
    constexpr size_t kTotal = 24 << 20;
    std::atomic<size_t> got{0};
    std::atomic<bool> intact{true};
    std::thread sink([&] {
        int s = accept(lis, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 16);
        size_t at = 0;
        // Runs until recv() returns 0, once the client has shut down its side. The expected byte
        // depends on its position: 7 * at alone repeats every 256 bytes, and at / 4099 breaks
        // that, so byte 0 is 0 but byte 4352 is 1.
        for (ssize_t n; (n = recv(s, buf.data(), buf.size(), 0)) > 0;)
            for (ssize_t i = 0; i < n; ++i, ++at)
                if (buf[size_t(i)] != uint8_t(at * 7 + at / 4099)) intact = false;
        got = at;
        close(s);
    });
    int cli = socketIn(nsA, SOCK_STREAM);
    // On Linux the send timeout bounds connect() too, so a wire that carries nothing fails the
    // test after 20 seconds instead of hanging it.
    timeval tv{20, 0};
    setsockopt(cli, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::vector<uint8_t> data(1 << 20);
    // Each block is filled from its position in the stream, matching the sink's check. A short
    // send is completed before the next block, so sent grows by whole MiB and ends exactly at
    // kTotal.
    for (size_t sent = 0; sent < kTotal;) {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t((sent + i) * 7 + (sent + i) / 4099);
        ssize_t n = send(cli, data.data(), data.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += size_t(n);
        if (size_t(n) < data.size()) {
            ASSERT_EQ(send(cli, data.data() + n, data.size() - size_t(n), MSG_NOSIGNAL),
                      ssize_t(data.size()) - n);
            sent += data.size() - size_t(n);
        }
    }
    // Must come before the join: the sink leaves its loop only at the end of the stream.
    shutdown(cli, SHUT_WR);
    sink.join();
    close(cli);
    close(lis);
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(intact);
    if (c.offload && c.mode == Large::Keep) {
        EXPECT_GT(seen.large, 0u);
    }
    // Covers the plain case too, as its mode is also Split.
    if (c.mode == Large::Split) {
        EXPECT_LE(seen.longest, 1420u);
    }

    // Into A: a datagram, one the kernel refuses (a checksum past its end), another.
    int u = socketIn(nsA, SOCK_DGRAM);
    sockaddr_in ua = v4("10.31.0.1", 7000);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    std::vector<std::vector<uint8_t>> dgrams;
    for (const char* word : {"one", "bad", "two"}) {
        // 20 bytes of IPv4 header, 8 of UDP header and 3 of payload, 31 in all. The UDP checksum
        // stays zero, which over IPv4 means that none was computed.
        std::vector<uint8_t> p(28 + 3);
        p[0] = 0x45;
        base::putBe16(&p[2], uint16_t(p.size()));
        p[8] = 64;
        p[9] = 17;
        uint8_t src[4] = {10, 31, 0, 9}, dst[4] = {10, 31, 0, 1};
        std::memcpy(&p[12], src, 4);
        std::memcpy(&p[16], dst, 4);
        // Summed while the checksum field itself is still zero, as the IPv4 header checksum
        // requires.
        base::putBe16(&p[10], uint16_t(~checksumFold(checksumAdd({p.data(), 20}))));
        base::putBe16(&p[20], 9);
        base::putBe16(&p[22], 7000);
        base::putBe16(&p[24], 11);
        std::memcpy(&p[28], word, 3);
        dgrams.push_back(p);
    }
    std::vector<Packet> batch;
    for (auto& d : dgrams) batch.push_back({d.data(), d.size(), 0, d.size(), {}});
    // Offset 1000 lies far beyond the 31 bytes. The write is still expected to succeed, and the
    // datagram after this one to arrive.
    batch[1].gso.needsCsum = true;
    batch[1].gso.csumStart = 1000;
    ASSERT_TRUE(a->write(0, batch));
    timeval rt{2, 0};
    // The timeout ends the loop below: recv() fails once two seconds pass without a datagram.
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    std::vector<std::string> words;
    char w[8];
    for (ssize_t n; (n = recv(u, w, sizeof w, 0)) > 0;) words.emplace_back(w, size_t(n));
    close(u);
    if (c.offload) {
        EXPECT_EQ(words, (std::vector<std::string>{"one", "two"}));
    } else {
        EXPECT_EQ(words, (std::vector<std::string>{"one", "bad", "two"}));  // no header to refuse
    }

    // Closing comes before the joins, because the forwarders return only when a read or write
    // fails. The adapter objects outlive the close, so the calls below can check that both
    // directions report kClosed.
    a->close();
    b->close();
    for (auto& t : wire) t.join();
    std::vector<uint8_t> buf(2048);
    Packet p{buf.data(), buf.size(), 0, 0, {}};
    auto r = a->read(0, {&p, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kClosed));
    EXPECT_TRUE(a->write(0, {&p, 1}).error().is(kClosed));
}

INSTANTIATE_TEST_SUITE_P(Modes, PathWire,
                         ::testing::Values(Case{"OffloadSplit", true, Large::Split},
                                           Case{"OffloadKeep", true, Large::Keep},
                                           Case{"Plain", false, Large::Split}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::tun
