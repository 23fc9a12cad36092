// Hinted connections go to port 443, which only a network namespace of our
// own lets a test listen on. The namespace is made by unshare() on a test
// thread, so it lives exactly as long as that thread and needs no cleanup.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "hosts/dns.hpp"
#include "hosts/send.hpp"
#include "net/net_testing.hpp"

using namespace ovrin;
using namespace ovrin::hosts;
using namespace std::chrono_literals;
namespace nt = ovrin::net::testing;

namespace {

bool enterFreshNetns() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    ::close(s);
    return ok;
}

}  // namespace

TEST(hostsNetns, HintsConnectToPort443WithTheHostName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    nt::pki();
    std::thread([] {
        ASSERT_TRUE(enterFreshNetns());
        std::string sni, hostHeader;
        std::atomic<int> dohQueries{0};
        nt::TlsServer api(
            [&](nt::Peer& p) {
                const char* n = SSL_get_servername(p.ssl(), TLSEXT_NAMETYPE_host_name);
                sni = n ? n : "";
                nt::Peer::Req rq;
                if (!p.readRequest(rq)) return;
                hostHeader = rq.header["host"];
                p.write(nt::answer(200, "via 443"));
            },
            {.port = 443});
        // Every name resolves to loopback through this DoH responder.
        nt::TlsServer doh([&](nt::Peer& p) {
            nt::Peer::Req rq;
            if (!p.readRequest(rq)) return;
            ++dohQueries;
            auto q = dns::unpack(rq.body);
            if (!q || q->Questions.empty()) return;
            dns::Message a;
            a.Flags = 0x8180;
            a.Questions = q->Questions;
            a.Answers.push_back({q->Questions[0].Name, dns::kTypeA, dns::kClassIN, 60,
                                 std::string("\x7f\0\0\1", 4)});
            p.write(nt::answer(200, *dns::pack(a)));
        });
        std::string resolver = "127.0.0.1:" + std::to_string(doh.port());

        auto send = Direct(nullptr, nullptr);
        base::Context ctx;
        Request req{"GET", "/v1/hosts"};
        req.Timeout = 5s;
        auto pinned = send(ctx, "localhost", req, "=127.0.0.1");
        ASSERT_TRUE(pinned) << pinned.error().message();
        EXPECT_EQ(pinned->Body, "via 443");
        EXPECT_EQ(pinned->Addr, "127.0.0.1");
        EXPECT_EQ(sni, "localhost") << "the certificate is checked for the host, not the address";
        EXPECT_EQ(hostHeader, "localhost");

        // Do: a pin map without the host skips the plain pass; the resolver pass answers.
        auto viaDoh = Do(ctx, {"localhost"}, Pinned{{"other.test", "192.0.2.1"}},
                         std::vector<std::string>{resolver}, send, req);
        ASSERT_TRUE(viaDoh) << viaDoh.error().message();
        EXPECT_EQ(viaDoh->Host, "localhost");
        EXPECT_EQ(viaDoh->Resp.Body, "via 443");
        EXPECT_EQ(dohQueries, 1);
    }).join();
}
