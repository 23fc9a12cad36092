// The small DNS client of the probes and the outside resolver, against a
// fake server on loopback.
#include "platform/outside.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "hosts/dns.hpp"

using namespace ovrin;
using namespace ovrin::platform;
using namespace std::chrono_literals;

namespace {

// Answers lab.test with A 10.9.8.7 and AAAA 2001:db8::7, other names with
// NXDOMAIN. Every answer is preceded by two strays: a reply with a wrong id
// and a copy of the query itself (no response flag). The first `drop`
// queries go unanswered.
struct FakeDns {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    // Guards `seen`, which the server thread appends to while the test reads it.
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> seen;
    std::thread t;

    // The port is left at 0 so that the system picks a free one, which getsockname then reads
    // back. The thread starts last because serve needs the bound socket.
    explicit FakeDns(int drop) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        t = std::thread([this, drop] { serve(drop); });
    }
    // The thread has to be joined before the socket is closed, as it may still be polling it. The
    // 50 ms poll in serve limits how long the join waits.
    ~FakeDns() {
        stop = true;
        t.join();
        close(fd);
    }
    base::AddrPort addr() const { return base::AddrPort(base::Addr::v4(0x7f000001u), port); }
    size_t count() {
        std::lock_guard l(mu);
        return seen.size();
    }

    void serve(int drop) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t l = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
            if (n < 0) continue;
            std::string q(buf, size_t(n));
            size_t index;
            {
                std::lock_guard lk(mu);
                index = seen.size();
                // Recorded before the drop check, so unanswered queries are counted and timed as
                // well.
                seen.emplace_back(std::chrono::steady_clock::now(), q);
            }
            if (int(index) < drop) continue;
            auto m = hosts::dns::unpack(q);
            if (!m || m->Questions.empty()) continue;
            auto send = [&](const std::string& w) {
                sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            };
            const auto& question = m->Questions[0];
            bool known = question.Name == "lab.test.";
            // Copying the query carries over its ID and question, which makes this the genuine
            // answer.
            hosts::dns::Message a = *m;
            // 0x8180 contains the 0x8000 response bit that askOnce insists on. For an unknown
            // name, or-ing in 3 gives 0x8183, whose low four bits mean no such host.
            a.Flags = 0x8180 | (known ? 0 : 3);
            if (known && question.Type == hosts::dns::kTypeA)
                a.Answers.push_back({question.Name, hosts::dns::kTypeA, hosts::dns::kClassIN, 60,
                                     std::string("\x0a\x09\x08\x07", 4)});
            if (known && question.Type == hosts::dns::kTypeAAAA)
                a.Answers.push_back(
                    {question.Name, hosts::dns::kTypeAAAA, hosts::dns::kClassIN, 60,
                     std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16)});
            hosts::dns::Message stray = a;
            stray.ID = uint16_t(m->ID + 1);
            stray.Answers = {{question.Name, hosts::dns::kTypeA, hosts::dns::kClassIN, 60,
                              std::string("\x0a\0\0\x01", 4)}};
            send(hosts::dns::pack(stray).value());
            // The echoed query has the right ID, so the missing response flag is all that rules it
            // out.
            send(q);
            send(hosts::dns::pack(a).value());
        }
    }
};

std::vector<std::string> strings(const std::vector<base::Addr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.toString());
    return out;
}

}  // namespace

TEST(ServerResolver, AnswersSkipStraysAndNamesThatDoNotExistFail) {
    FakeDns dns(0);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 3s);
    // A null hook is skipped, leaving a plain loopback socket.
    auto v4 = serverResolver(dns.addr(), nullptr, true);
    auto got = v4(ctx, "lab.test");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(strings(*got), (std::vector<std::string>{"10.9.8.7"}));
    // The trailing dot is already there and must not be doubled. Without v4only two queries are
    // sent, and the A result comes first.
    auto both = serverResolver(dns.addr(), nullptr, false)(ctx, "lab.test.");
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(strings(*both), (std::vector<std::string>{"10.9.8.7", "2001:db8::7"}));

    auto missing = v4(ctx, "other.test");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such host"), std::string::npos)
        << missing.error().message();

    // Literals need no server; an IPv6 literal is refused when only IPv4 will do.
    EXPECT_EQ(strings(v4(ctx, "192.0.2.1").value()), (std::vector<std::string>{"192.0.2.1"}));
    // The mapped form is unwrapped before the IPv4 check, so it passes and prints as plain IPv4.
    EXPECT_EQ(strings(v4(ctx, "::ffff:192.0.2.1").value()),
              (std::vector<std::string>{"192.0.2.1"}));
    EXPECT_FALSE(v4(ctx, "2001:db8::1"));

    // The hook runs on the query's socket and its failure is the lookup's.
    std::optional<base::AddrPort> hooked;
    // The hook runs while the socket is being opened, before connect, so its error comes back
    // before any query is sent.
    auto refused = serverResolver(
        dns.addr(),
        [&](net::Handle, const base::AddrPort& to) -> base::Status {
            hooked = to;
            return base::fail("hook says no");
        },
        true)(ctx, "lab.test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "hook says no");
    EXPECT_EQ(hooked, dns.addr());
    cancel();
}

TEST(ServerResolver, ALostQueryIsRecoveredByTheResend) {
    // With one query dropped, only the resend after a second can bring an answer; the 3 s timeout
    // leaves room for it.
    FakeDns dns(1);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 3s);
    auto got = serverResolver(dns.addr(), nullptr, true)(ctx, "lab.test");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(strings(*got), (std::vector<std::string>{"10.9.8.7"}));
    // The server thread is still running, so `seen` is read under its lock. The guard is declared
    // after `dns` and is therefore released before the destructor joins that thread.
    std::lock_guard l(dns.mu);
    ASSERT_EQ(dns.seen.size(), 2u);
    EXPECT_EQ(dns.seen[0].second, dns.seen[1].second) << "the same query once more";
    // The resend is due after 1 s; 900 ms allows for delays in when the server notes the first
    // query.
    EXPECT_GE(dns.seen[1].first - dns.seen[0].first, 900ms);
    cancel();
}

TEST(ServerResolver, TheContextBoundsALookupThatNobodyAnswers) {
    // The drop count is far above what this test sends, so nothing is ever answered.
    FakeDns dns(1000);
    auto resolve = serverResolver(dns.addr(), nullptr, true);
    {
        // 300 ms ends before the resend is due and well before the client's own 5 s cap, so the
        // error must be the context's.
        auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 300ms);
        auto t0 = std::chrono::steady_clock::now();
        auto got = resolve(ctx, "lab.test");
        ASSERT_FALSE(got);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_TRUE(got.error().is(base::kDeadlineExceeded)) << got.error().message();
        cancel();
    }
    // Given time, the query is sent once more, and only once.
    auto before = dns.count();
    // In 2.5 s the client sends at about 0 s and 1 s. A client that repeated every second would
    // send a third at 2 s and fail the count below.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 2500ms);
    auto got = resolve(ctx, "lab.test");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::kDeadlineExceeded)) << got.error().message();
    EXPECT_EQ(dns.count() - before, 2u);
    cancel();
}
