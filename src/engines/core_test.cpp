/*
 * Checks the traffic figures, the idle runner, the argument checks of the proxy calls and the
 * closing of the adapter wrapper, all without a real adapter or network. The figures tests are
 * plain text in and values out. The runner and proxy tests rely on no engine running in the
 * process, since they expect zeros and "not running" errors. The wrapper test puts a fake adapter
 * under the real wrapper and runs a reader thread against it.
 */
#include "engines/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "engines/tovo.hpp"
#include "engines/wintun_device.hpp"

using namespace ovrin;
using namespace ovrin::engines;
using namespace std::chrono_literals;

// The first case has two peers: 100 + 23 sent and 7 + 5 received give 123 and 12, and the later of
// the two handshakes wins. The second shows that broken numbers add 0 without spoiling the good
// line after them.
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

TEST(Figures, JsonKeepsOrderAndRoundTrips) {
    // The fields are up, down, handshake, while the JSON puts "down" first; different values for
    // the two would expose a swap.
    Figures f{5, 9, 1700000000};
    EXPECT_EQ(figuresJSON(f), R"({"down":9,"up":5,"wgHandshakeAt":1700000000})");
    EXPECT_EQ(parseFigures(figuresJSON(f)).value(), f);
    EXPECT_EQ(parseFigures(R"({"up":3})").value(), (Figures{3, 0, 0}));
    EXPECT_FALSE(parseFigures("nope").has_value());
}

// Stop() is called with nothing running, to show that it is harmless then.
TEST(Runner, IdleRunnerGivesZerosAndStopsQuietly) {
    Stop();
    EXPECT_EQ(Stats(), R"({"down":0,"up":0,"wgHandshakeAt":0})");
    EXPECT_FALSE(WireGuardRunning());
}

// Arguments are checked before the runner is asked for the proxy core.
TEST(Runner, ProxyCoreCallsCheckTheirArgumentsFirst) {
    // The two values just outside the valid range of 1 to 65535.
    for (int port : {0, 65536}) {
        auto st = ProbeTovo("api.ovrin.test", port, 1000);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "ovrincore: bad port " + std::to_string(port));
    }
    // With a good port the call gets as far as the missing core, which shows that the errors above
    // came from the argument check.
    EXPECT_TRUE(ProbeTovo("api.ovrin.test", 443, 1000).error().is(kTovoNotRunning));
    // Covers other schemes, an empty host, port 0, a user name in the address and a missing
    // scheme. All give the same error.
    for (const char* url : {"http://api.ovrin.test/", "ftp://x/", "https://", "https://a:0/",
                            "https://user@host/", "api.ovrin.test"}) {
        auto r = TovoFetch("GET", url, "", "", 1000);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().is(kNeedsHttps)) << url << ": " << r.error().message();
    }
    // The header value is a number rather than a string.
    auto bad = TovoFetch("GET", "https://api.ovrin.test/", R"({"a":1})", "", 1000);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("ovrincore: bad headersJSON: "))
        << bad.error().message();
    // An IPv6 literal with port and query passes the address check, so the call fails only for
    // lack of a running core.
    EXPECT_TRUE(
        TovoFetch("GET", "https://[::1]:8443/x?y", "{}", "", 1000).error().is(kTovoNotRunning));
}

// ---- the adapter wrapper --------------------------------------------------------

namespace {

// An adapter whose reads fail until it is closed.
struct FakePath final : tun::DataPath {
    // Atomic because the reader thread reads it while the test thread closes the adapter.
    std::atomic<bool> closed{false};
    size_t queues() const override { return 1; }
    base::Result<size_t> read(size_t, std::span<tun::Packet>, tun::Large) override {
        if (closed) return std::unexpected(tun::kClosed);
        return base::fail("broken adapter");
    }
    base::Status write(size_t, std::span<tun::Packet>) override { return {}; }
    int mtu() const override { return 1420; }
    void close() override { closed = true; }
};

struct FakeTun final : tun::Tun {
    FakePath path;
    // Shared, so the test can still read the count after the device has destroyed the adapter it
    // owns.
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
    base::Status Close() override {
        ++*closes;
        path.close();
        // Closing fails on purpose: the test needs an error to see that a second closeOnce()
        // returns the same result as the first.
        return base::fail("closed once");
    }
    base::Result<uint32_t> Index() override { return 7u; }
    std::string Name() override { return "fake"; }
    tun::DataPath& Path() override { return path; }
    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t>) override {
        return base::fail("unused");
    }
    base::Status Start() override { return {}; }
    base::Status WritePacket(std::span<const uint8_t>, std::span<const uint8_t>) override {
        return base::fail("unused");
    }
};

}  // namespace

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
        base::Error seen("none");
        std::thread reader([&] {
            std::vector<uint8_t> buf(2048);
            std::vector<wg::Packet> p{{buf.data(), buf.size(), wg::kHeadroom, 0, {}}};
            auto r = dev.read(0, p);
            if (!r) seen = r.error();
            ended = true;
        });
        // Gives the reader time to meet the failing read. It must still be waiting afterwards,
        // neither ended nor returning the adapter's error.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(ended);
        auto first = dev.closeOnce();
        // Joining first makes it valid to read seen, which is not atomic. The reader gets the
        // closed error, not "broken adapter".
        reader.join();
        EXPECT_TRUE(seen.is(wg::kClosed));
        auto second = dev.closeOnce();
        dev.close();
        ASSERT_FALSE(first);
        ASSERT_FALSE(second);
        EXPECT_EQ(first.error(), second.error());
    }
    EXPECT_EQ(*closes, 1);  // the destructor's close does nothing more
    EXPECT_EQ(unwatched, 1);
    EXPECT_EQ(forgotten, 1);
}
