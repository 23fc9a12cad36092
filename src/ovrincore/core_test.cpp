/*
 * Tests the traffic figures, the idle runner, the resend wrapper, the stub resolver and the Wintun
 * device wrapper without a real tunnel. The network tests talk to a UdpServer on loopback, and
 * FakeDns runs a small answering thread on top of it. The device tests use FakeTun, whose errors
 * are scripted. Several tests rely on real time: a wait that must stay empty has to be longer than
 * the delay it checks.
 */
#include "ovrincore/core.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hosts/dns.hpp"
#include "ovrincore/wintun_device.hpp"

using namespace ovrin;
using namespace ovrin::ovrincore;
using namespace std::chrono_literals;

// The first case has two peers: 100 + 23 sent, 7 + 5 received and the later of two handshakes. In
// the second, "12x", "-3" and an empty value each count as 0, which leaves the 4. The last also
// covers text without a final newline.
TEST(Figures, ScanSumsPeersAndTakesNewestHandshake) {
    struct Case {
        const char* text;
        Figures want;
    } cases[] = {
        {"private_key=aa\nlisten_port=5\npublic_key=01\ntx_bytes=100\nrx_bytes=7\n"
         "last_handshake_time_sec=1700000000\npublic_key=02\ntx_bytes=23\nrx_bytes=5\n"
         "last_handshake_time_sec=1700000100\nerrno=0\n",
         {123, 12, 1700000100}},
        {"tx_bytes=12x\nrx_bytes=-3\nlast_handshake_time_sec=\ntx_bytes=4\n", {4, 0, 0}},
        {"", {0, 0, 0}},
        // a line that only begins like a key is not that key
        {"xtx_bytes=9\ntx_bytes=1", {1, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanGet(c.text), c.want) << c.text;
}

// The exact string pins the member order, which a round trip alone would not notice. A partial
// object leaves the other figures at 0.
TEST(Figures, JsonKeepsOrderAndRoundTrips) {
    Figures f{5, 9, 1700000000};
    EXPECT_EQ(figuresJSON(f), R"({"down":9,"up":5,"wgHandshakeAt":1700000000})");
    EXPECT_EQ(parseFigures(figuresJSON(f)).value(), f);
    EXPECT_EQ(parseFigures(R"({"up":3})").value(), (Figures{3, 0, 0}));
    EXPECT_FALSE(parseFigures("nope").has_value());
}

// Stopping with no engine running must be harmless. The runner is shared by the whole process, so
// this relies on no other test leaving an engine running.
TEST(Runner, IdleRunnerGivesZerosAndStopsQuietly) {
    Stop();
    EXPECT_EQ(Stats(), R"({"down":0,"up":0,"wgHandshakeAt":0})");
    EXPECT_FALSE(WireGuardRunning());
}

// ---- again -----------------------------------------------------------------

namespace {

struct UdpServer {
    int fd = -1;
    uint16_t port = 0;
    // Port 0 lets the system choose a free port, which getsockname then reads back, so parallel
    // runs do not collide.
    UdpServer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~UdpServer() { close(fd); }
    base::AddrPort addr() const { return base::AddrPort(base::Addr::v4(0x7f000001u), port); }
    // One datagram within ms, with its sender.
    std::optional<std::pair<std::string, sockaddr_in>> recv(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return std::nullopt;
        char buf[2048];
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 0) return std::nullopt;
        return std::pair{std::string(buf, size_t(n)), from};
    }
};

// A view into the string, which must outlive its use. A temporary in a write call is fine, since
// the resend wrapper copies the bytes.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(Again, WritesEachDatagramOnceMoreAfterTheDelay) {
    UdpServer srv;
    // The delay of 300 ms exceeds the 200 ms allowed for the first datagram, so the first receive
    // cannot be satisfied by the copy.
    auto d = again(udpDial(srv.addr()).value(), 300ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(d->write(bytes("query")));
    auto first = srv.recv(200);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "query");
    auto second = srv.recv(1000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "query");
    // The limit is slightly below the delay to leave some slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 280ms);
    // Waits longer than one more delay, so a copy that was itself queued again would show up.
    EXPECT_FALSE(srv.recv(500)) << "only one copy more";

    // Reads pass through unchanged.
    std::string reply = "answer";
    // Replies to the sender of the copy, which also shows that the copy came from the same socket
    // the client reads.
    sendto(srv.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&second->second),
           sizeof second->second);
    uint8_t buf[64];
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 1s);
    auto n = d->read(ctx, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "answer");
    cancel();
}

TEST(Again, CloseDropsThePendingCopy) {
    UdpServer srv;
    auto d = again(udpDial(srv.addr()).value(), 300ms);
    ASSERT_TRUE(d->write(bytes("x")));
    ASSERT_TRUE(srv.recv(200));
    d->close();
    // 600 ms is well past the moment the copy was due, so silence means close() discarded it.
    EXPECT_FALSE(srv.recv(600));
}

// ---- the stub resolver --------------------------------------------------------

namespace {

// Answers A queries for lab.test with 10.9.8.7 (and a stray reply of a wrong
// id first); drops the first `drop` queries it sees.
struct FakeDns {
    UdpServer srv;
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};
    std::thread t;
    explicit FakeDns(int drop) {
        t = std::thread([this, drop] {
            while (!stop) {
                // The short wait lets the thread notice stop within about 50 ms.
                auto q = srv.recv(50);
                if (!q) continue;
                // Counts each query, including a resent copy. With drop = 1 the first compares 0 <
                // 1 and is ignored; the second compares 1 < 1 and is answered.
                if (seen++ < drop) continue;
                auto m = hosts::dns::unpack(q->first);
                if (!m) continue;
                auto reply = [&](uint16_t id, bool known) {
                    // Starts from the query, so the reply repeats its question; ID, flags and
                    // answers are then set.
                    hosts::dns::Message a = *m;
                    a.ID = id;
                    // 0x8180 marks a response with recursion desired and available. For an unknown
                    // name the low bits become 3, "no such name", giving 0x8183.
                    a.Flags = 0x8180 | (known ? 0 : 3);
                    if (known && m->Questions[0].Type == hosts::dns::kTypeA)
                        a.Answers.push_back({m->Questions[0].Name, hosts::dns::kTypeA,
                                             hosts::dns::kClassIN, 60,
                                             std::string("\x0a\x09\x08\x07", 4)});
                    auto w = hosts::dns::pack(a).value();
                    sendto(srv.fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&q->second),
                           sizeof q->second);
                };
                // Compared with the trailing dot because the resolver sends fully qualified names.
                bool known = m->Questions[0].Name == "lab.test.";
                // The stray goes first, so the resolver must get past it to reach the real reply.
                // The cast wraps ID 65535 to 0.
                reply(uint16_t(m->ID + 1), known);
                reply(m->ID, known);
            }
        });
    }
    ~FakeDns() {
        // The thread must be joined before srv is destroyed, as it still uses that socket.
        stop = true;
        t.join();
    }
};

// Opens a plain UDP socket per server, optionally wrapped to resend after 200 ms instead of the
// default second to keep the tests short.
DatagramDial plainDial(bool resend) {
    return [resend](const base::AddrPort& s) -> base::Result<std::unique_ptr<Datagram>> {
        auto d = udpDial(s);
        if (!d) return std::unexpected(d.error());
        if (resend) return again(std::move(*d), 200ms);
        return std::move(*d);
    };
}

}  // namespace

TEST(StubResolver, AnswersSkipStraysAndNamesThatDoNotExistFail) {
    FakeDns dns(0);
    // With v4only set, just the A query is sent, so one address is the complete answer.
    auto r = stubResolver({dns.srv.addr()}, plainDial(false), true);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 3s);
    auto got = r(ctx, "lab.test");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].toString(), "10.9.8.7");
    auto missing = r(ctx, "other.test");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such host"), std::string::npos);
    // Literals need no server; an IPv6 literal is refused when only IPv4 will do.
    EXPECT_EQ(r(ctx, "192.0.2.1").value()[0].toString(), "192.0.2.1");
    EXPECT_FALSE(r(ctx, "2001:db8::1"));
    cancel();
}

TEST(StubResolver, ALostQueryIsRecoveredByTheResend) {
    // The server ignores the original query, so only the copy 200 ms later can produce the answer,
    // well inside the 2 s context.
    FakeDns dns(1);
    auto r = stubResolver({dns.srv.addr()}, plainDial(true), true);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 2s);
    auto got = r(ctx, "lab.test");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)[0].toString(), "10.9.8.7");
    cancel();
}

TEST(StubResolver, TheContextBoundsALookupThatNobodyAnswers) {
    // Drops far more queries than the test sends, which makes the server silent.
    FakeDns dns(1000);
    auto r = stubResolver({dns.srv.addr()}, plainDial(false), true);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto got = r(ctx, "lab.test");
    EXPECT_FALSE(got);
    // The bound of 2 s lies below the resolver's 5 s per server, so passing shows that the 300 ms
    // context ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The caller must see the deadline itself, not a summary of what each server failed with.
    EXPECT_TRUE(got.error().is(base::kDeadlineExceeded)) << got.error().message();
    cancel();
}

// ---- the adapter wrapper --------------------------------------------------------

namespace {

// An adapter with scripted behaviour. writeErrors is consumed from the front, one entry per write,
// and an empty list means success.
struct FakeTun final : tovo::tun::Tun {
    std::mutex mu;
    std::vector<std::string> written;
    std::vector<int> writeErrors;  // errno per write, 0 = success
    // Shared so that a test can still read the count after the device has destroyed the adapter.
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> closed{false};
    base::Status Close() override {
        ++*closes;
        closed = true;
        // Fails on purpose: a recognisable error lets a test check that later closes report the
        // first result.
        return base::fail("closed once");
    }
    base::Result<uint32_t> Index() override { return 7u; }
    std::string Name() override { return "fake"; }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t>) override {
        // Reads fail at once in either state, first as a broken adapter and after Close() as a
        // closed one, so a reader that simply retried would spin.
        if (closed) return std::unexpected(tovo::tun::kClosed);
        return base::fail("broken adapter");
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t> head, std::span<const uint8_t>) override {
        std::lock_guard lk(mu);
        int e = 0;
        if (!writeErrors.empty()) {
            e = writeErrors.front();
            writeErrors.erase(writeErrors.begin());
        }
        if (e) return base::failOs("write tun", e);
        written.emplace_back(reinterpret_cast<const char*>(head.data()), head.size());
        return {};
    }
};

// The packets point into the strings, so data must stay alive and unresized while they are in use.
std::vector<wg::Packet> packets(std::vector<std::string>& data) {
    std::vector<wg::Packet> out;
    for (auto& d : data)
        out.push_back({reinterpret_cast<uint8_t*>(d.data()), d.size(), 0, d.size(), {}});
    return out;
}

}  // namespace

TEST(WintunDevice, AFullQueueLosesOnePacketOtherErrorsStop) {
    auto t = std::make_unique<FakeTun>();
    // The device takes ownership below; this raw pointer stays valid for as long as dev exists.
    auto* fake = t.get();
    detail::wintunDevice dev(std::move(t), "fake", 1420);
    std::vector<std::string> data{"a", "b", "c"};
    auto p = packets(data);
    // "b" meets a full queue and is lost, yet the batch succeeds and "c" is still written.
    fake->writeErrors = {0, ENOBUFS, 0};
    EXPECT_TRUE(dev.write(p));
    EXPECT_EQ(fake->written, (std::vector<std::string>{"a", "c"}));

    fake->written.clear();
    // EIO on "b" ends the batch: the error reaches the caller and "c" is not attempted.
    fake->writeErrors = {0, EIO};
    auto st = dev.write(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().osError(), EIO);
    EXPECT_EQ(fake->written, (std::vector<std::string>{"a"}));
}

TEST(WintunDevice, CloseIsEffectiveOnceAndEndsABrokenReaderQuietly) {
    auto t = std::make_unique<FakeTun>();
    auto closes = t->closes;
    int unwatched = 0, forgotten = 0;
    {
        detail::wintunDevice dev(std::move(t), "fake", 1420);
        dev.setWatch([&] { ++unwatched; });
        dev.onClose([&] { ++forgotten; });
        // A reader on a failing adapter waits for the close instead of spinning.
        std::atomic<bool> ended{false};
        // Written by the reader thread and read only after join(), so it needs no lock; ended is
        // polled earlier and is therefore atomic.
        base::Error seen("none");
        std::thread reader([&] {
            std::vector<uint8_t> buf(2048);
            std::vector<wg::Packet> p{{buf.data(), buf.size(), wg::kHeadroom, 0, {}}};
            auto r = dev.read(p);
            if (!r) seen = r.error();
            ended = true;
        });
        std::this_thread::sleep_for(100ms);
        // The adapter fails immediately, so a reader that passed the error on would have finished
        // long before 100 ms.
        EXPECT_FALSE(ended);
        auto first = dev.closeOnce();
        reader.join();
        // The reader gets the ordinary closed error, not the adapter's "broken adapter".
        EXPECT_TRUE(seen.is(wg::kClosed));
        auto second = dev.closeOnce();
        dev.close();
        ASSERT_FALSE(first);
        ASSERT_FALSE(second);
        // The second call repeats the stored error of the first, while the adapter's own Close()
        // ran once.
        EXPECT_EQ(first.error(), second.error());
    }
    EXPECT_EQ(*closes, 1);  // the destructor's close does nothing more
    EXPECT_EQ(unwatched, 1);
    EXPECT_EQ(forgotten, 1);
}
