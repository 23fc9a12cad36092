// The service's stealth engine end to end in a namespace world: the engine
// core builds the document, the runner starts the proxy core (with the
// test's direct outbound in place of the server's protocol), and the probe,
// the request through the tunnel, the figures and the stop are checked
// against a real TLS server (openssl s_server) in the peer namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engines/core.hpp"
#include "engines/engine_core.hpp"
#include "engines/tovo.hpp"
#include "proxy/testing/direct.hpp"
#include "routing/testing/world.hpp"
#include "tun/tun.hpp"

using namespace ovrin;
using namespace std::chrono_literals;
using netns::out;

namespace {

// Becomes true only after the bind mount has succeeded; until then SetUp skips the tests instead
// of letting them fail.
bool gPrivateResolver = false;
// Path of the temporary file behind the bind mount. It stays empty when the process never got as
// far as writing one, which tells main there is nothing to undo.
std::string gResolverCopy;

// The process's own resolver file naming the peer's DNS server, so the
// outside resolver finds names (before any thread starts).
void privateResolver() {
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNS) != 0) return;
    // A new mount namespace inherits the propagation of the old one, so on a shared root the bind
    // mount below would spread to the host and replace its resolver file. This has to come before
    // that mount.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    gResolverCopy = "/tmp/ovrin-tovo-resolv-" + std::to_string(getpid());
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // it is mounted.
    std::ofstream(gResolverCopy) << "nameserver 192.168.77.1\n";
    if (mount(gResolverCopy.c_str(), tun::kResolverFile, nullptr, MS_BIND, nullptr) != 0) return;
    gPrivateResolver = true;
}

connect::Tovo tovo() {
    connect::Tovo t;
    t.DNS = {"198.51.100.1"};
    t.Outbound.Settings.Vnext = {
        {"198.51.100.1", 443, {{"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", ""}}}};
    t.Outbound.Stream.Network = "raw";
    t.Outbound.Stream.Security = "reality";
    t.Outbound.Stream.Reality = {"www.example.com", "chrome", "cGs", "0a1b", "/"};
    return t;
}

class TovoNetns : public ::testing::Test {
  protected:
    // Runs once, ahead of the first engine start, because the protocols must be set by then. The
    // certificate is self-signed and therefore its own root: SSL_CERT_FILE names it so that
    // verification can succeed without touching the system's store.
    static void SetUpTestSuite() {
        certDir_ =
            std::filesystem::temp_directory_path() / ("ovrin-tovo-" + std::to_string(getpid()));
        std::filesystem::create_directories(certDir_);
        std::string d = certDir_.string();
        netns::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                  d + "/k.pem' -out '" + d +
                  "/c.pem' -days 1 -subj /CN=api.ovrin.test -addext "
                  "subjectAltName=DNS:api.ovrin.test");
        setenv("SSL_CERT_FILE", (d + "/c.pem").c_str(), 1);
        engines::setTovoProtocols({{"vless", proxy::testing::directFactory()}});
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        std::filesystem::remove_all(certDir_);
    }
    void SetUp() override {
        // Both skips leave world_ null and server_ at -1, and gtest still calls TearDown after
        // them, so TearDown has to cope with that state.
        if (!netns::haveNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (!gPrivateResolver) GTEST_SKIP() << "needs a private mount namespace";
        world_ = std::make_unique<netns::World>();
        ASSERT_TRUE(world_->ok());
        std::string d = certDir_.string();
        // The address must exist in the peer before s_server can bind to it.
        ASSERT_EQ(world_->peer(std::string("ip addr add ") + netns::kDnsAnswer + "/32 dev lo"), 0);
        server_ = fork();
        if (server_ == 0) {
            std::string accept = std::string(netns::kDnsAnswer) + ":443";
            execlp("ip", "ip", "netns", "exec", world_->peerNs.c_str(), "openssl", "s_server",
                   "-accept", accept.c_str(), "-cert", (d + "/c.pem").c_str(), "-key",
                   (d + "/k.pem").c_str(), "-www", "-quiet", nullptr);
            // Reached only if exec fails. _exit keeps the forked child from running the parent's
            // exit handlers or going on with the tests.
            _exit(127);
        }
        // Waits until the server accepts, with up to 100 pauses of 50 ms, about 5 s besides the
        // attempts themselves. Running out is not reported here; the probe then fails instead.
        for (int i = 0; i < 100 && netns::tcpConnect(netns::kDnsAnswer, 443, 0, 200) != 0; ++i)
            std::this_thread::sleep_for(50ms);
    }
    // Stops the engine even when an assertion ended the test early. The server is killed and
    // reaped before the world goes, since it runs inside the peer namespace.
    void TearDown() override {
        engines::Stop();
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        world_.reset();
    }
    static inline std::filesystem::path certDir_;
    std::unique_ptr<netns::World> world_;
    pid_t server_ = -1;
};

TEST_F(TovoNetns, StartProbeFetchFiguresAndStop) {
    // Link-local routes are filtered out because the kernel manages them by itself, which could
    // make the two snapshots differ.
    const std::string kRoutes = "ip route show table all | grep -v fe80::";
    const std::string routesBefore = out(kRoutes), nftBefore = out("nft list ruleset"),
                      linksBefore = out("ip -o link show | cut -d: -f2");
    engines::EngineCore core;
    core.Bind = "c0";
    const auto t = tovo();
    const auto adapter = t.Adapter("OVRIN VPN", true);
    auto st = core.StartTovo(t, adapter);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(engines::TovoRunning());
    // Both engines share one runner, so either start is refused. engines::StartWireGuard looks for
    // a running engine before it uses its configuration, so an empty one will do here.
    EXPECT_TRUE(core.StartTovo(t, adapter).error().is(engines::kAlreadyRunning));
    EXPECT_TRUE(core.StartWireGuard("", adapter).error().is(engines::kAlreadyRunning));

    // The probe through the core: the name resolves outside the tunnel, the
    // connection goes through the outbound, the certificate is checked.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 10s);
    auto probe = core.Probe(ctx, "api.ovrin.test");
    EXPECT_TRUE(probe) << probe.error().message();
    EXPECT_FALSE(engines::ProbeTovo("other.ovrin.test", 443, 5000)) << "a name the server lacks";

    // A request through the tunnel.
    auto got = engines::TovoFetch("GET", "https://api.ovrin.test/", R"({"x-test":"1"})", "", 10000);
    ASSERT_TRUE(got) << got.error().message();
    auto doc = base::json::parse(*got);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->find("status")->toInt64(), 200);
    // With -www the server answers with a status page that mentions s_server, which shows that the
    // body came from it.
    EXPECT_NE(doc->find("body")->str().find("s_server"), std::string::npos);

    auto f = core.Stats();
    EXPECT_GT(f.up, 0);
    // Strictly more than the body, since the response headers and the TLS records count as well.
    EXPECT_GT(f.down, static_cast<int64_t>(doc->find("body")->str().size()));
    // The proxy core supplies only the up and down figures; the handshake is filled from the
    // WireGuard device, which is not running.
    EXPECT_EQ(f.handshake, 0);

    core.Stop();
    EXPECT_FALSE(engines::TovoRunning());
    EXPECT_TRUE(
        engines::ProbeTovo("api.ovrin.test", 443, 1000).error().is(engines::kTovoNotRunning));
    EXPECT_EQ(core.Stats().up, 0);
    // Routes, nftables rules and links must match the snapshots taken before the start, so
    // anything the engine leaves behind fails the test.
    EXPECT_EQ(out(kRoutes), routesBefore);
    EXPECT_EQ(out("nft list ruleset"), nftBefore);
    EXPECT_EQ(out("ip -o link show | cut -d: -f2"), linksBefore);
}

}  // namespace

// Own main because the mount namespace must change while the process has a single thread: unshare
// moves only the calling thread, and later threads inherit from it.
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
