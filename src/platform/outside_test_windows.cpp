// The outside resolver's DNS client over Winsock against a fake server on
// loopback, and the outside socket hook's interface option read back.
#include "net/sockets.hpp"
// After Winsock.
#include <gtest/gtest.h>
#include <ws2ipdef.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "hosts/dns.hpp"
#include "platform/outside.hpp"

using namespace ovrin;
using namespace ovrin::platform;
using namespace std::chrono_literals;

namespace {

// Answers lab.test with A 10.9.8.7, other names with NXDOMAIN, each answer
// after a stray with the wrong id; the first `drop` queries go unanswered.
struct FakeDns {
    // Written by the constructor before the thread starts, so the thread can read it without a
    // lock.
    SOCKET s = INVALID_SOCKET;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    // The test needs just the number of queries, so an atomic counter does without a mutex.
    std::atomic<int> seen{0};
    std::thread t;

    // Starts Winsock for itself, matched by WSACleanup in the destructor. Port 0 lets the system
    // choose, and getsockname tells which one it took.
    explicit FakeDns(int drop) {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
        s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int l = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        t = std::thread([this, drop] { serve(drop); });
    }
    // Stop and join come before closesocket, so the thread never polls a closed socket; it notices
    // the flag within one 50 ms poll.
    ~FakeDns() {
        stop = true;
        t.join();
        closesocket(s);
        WSACleanup();
    }
    base::AddrPort addr() const { return base::AddrPort(base::Addr::v4(0x7f000001u), port); }

    void serve(int drop) {
        while (!stop) {
            WSAPOLLFD p{s, POLLRDNORM, 0};
            if (WSAPoll(&p, 1, 50) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            int l = sizeof from;
            int n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
            if (n <= 0) continue;
            // The old value is compared: with a drop of 1 the first query sees 0 < 1 and is left
            // unanswered, the second sees 1 and is served. Both are counted.
            if (seen++ < drop) continue;
            auto m = hosts::dns::unpack(std::string_view(buf, size_t(n)));
            if (!m || m->Questions.empty()) continue;
            auto send = [&](const std::string& w) {
                sendto(s, w.data(), int(w.size()), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from);
            };
            const auto& q = m->Questions[0];
            bool known = q.Name == "lab.test.";
            hosts::dns::Message a = *m;
            // The response bit is set in both cases; an unknown name gives 0x8183, which the
            // client reads as code 3.
            a.Flags = 0x8180 | (known ? 0 : 3);
            if (known && q.Type == hosts::dns::kTypeA)
                a.Answers.push_back({q.Name, hosts::dns::kTypeA, hosts::dns::kClassIN, 60,
                                     std::string("\x0a\x09\x08\x07", 4)});
            hosts::dns::Message stray = a;
            // An ID one higher is enough for the client to skip this reply and wait for the next.
            stray.ID = uint16_t(m->ID + 1);
            send(hosts::dns::pack(stray).value());
            send(hosts::dns::pack(a).value());
        }
    }
};

TEST(OutsideWindows, TheDnsClientAnswersSkipsStraysAndResendsOnce) {
    FakeDns dns(1);
    // The first lookup alone takes over a second because its query is dropped, and the second one
    // runs on the same context.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 5s);
    auto resolve = serverResolver(dns.addr(), nullptr, true);
    auto got = resolve(ctx, "lab.test");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].toString(), "10.9.8.7");
    EXPECT_EQ(dns.seen.load(), 2) << "the lost query was sent once more";

    // The drop count is used up by now, so this query is answered at its first sending.
    auto missing = resolve(ctx, "other.test");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such host"), std::string::npos);

    // The hook runs on the query's socket; its failure is the lookup's.
    auto refused = serverResolver(
        dns.addr(),
        [](net::Handle, const base::AddrPort&) { return base::Status(base::fail("no")); },
        true)(ctx, "lab.test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no");
    cancel();
}

TEST(OutsideWindows, TheOutsideHookPinsIPv4SocketsToThePhysicalInterface) {
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    uint32_t index = PhysicalInterface();
    // The test needs a machine with an IPv4 default route outside the tunnel; without one the hook
    // would bind nothing and there would be no option to read back.
    ASSERT_NE(index, 0u) << "no IPv4 default route here";
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // 0xc0000201 is 192.0.2.1. The socket is never connected; the address just tells the hook to
    // take its IPv4 branch.
    auto st = OutsideTunnel(net::Handle(s), base::AddrPort(base::Addr::v4(0xc0000201u), 443));
    ASSERT_TRUE(st) << st.error().message();
    DWORD v = 0;
    int len = sizeof v;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<char*>(&v), &len), 0);
    // For IPv4 the option holds the index in network byte order, so index 5 reads back as
    // 0x05000000 on a little-endian machine.
    EXPECT_EQ(v, htonl(index));
    // On Windows this hook ignores both arguments and succeeds, so an empty remote address will
    // do.
    EXPECT_TRUE(ServiceSocket(net::Handle(s), {}));
    closesocket(s);
    WSACleanup();
}

}  // namespace
