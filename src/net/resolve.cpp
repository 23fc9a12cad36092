// The process's resolver: getaddrinfo on a thread of its own, so a context
// can end the wait.
// The socket headers come first: Winsock must precede windows.h.
#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/sync.hpp"
#include "net/conn.hpp"
#include "net/sockets.hpp"

namespace ovrin::net {

using base::Result;
using detail::fromSockaddr;

// An address literal is answered directly. Any other name goes to a detached thread that fills a
// shared record, while the caller sleeps until the record is done or the context ends. The thread
// may outlive the call, so it uses only what it holds itself.
Resolver systemResolver() {
    return
        [](const base::Context& ctx, const std::string& host) -> Result<std::vector<base::Addr>> {
            if (auto a = base::Addr::parse(host)) return std::vector<base::Addr>{*a};
            // getaddrinfo cannot be cancelled, so it runs on its own thread and is
            // abandoned (not waited for) when the context ends first.
            struct Shared {
                base::Mutex mu;
                std::condition_variable cv;
                bool done OVRIN_GUARDED_BY(mu) = false;
                int rc OVRIN_GUARDED_BY(mu) = 0;
                std::vector<base::Addr> addrs OVRIN_GUARDED_BY(mu);
            };
            // Held by this call, the lookup thread and the context callback, so a lookup that
            // finishes after the caller has gone still writes to live memory.
            auto sh = std::make_shared<Shared>();
            auto work = [sh, host] {
                addrinfo hints{};
                // Without a socket type getaddrinfo may list one address several times, once per
                // type.
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* res = nullptr;
                int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
                std::vector<base::Addr> out;
                for (auto* p = res; p; p = p->ai_next) {
                    sockaddr_storage ss{};
                    std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
                    if (auto ap = fromSockaddr(ss)) {
                        // An IPv4-mapped IPv6 entry becomes plain IPv4 before the comparison, so
                        // it and the same IPv4 entry give one result.
                        auto a = ap->addr().unmap();
                        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
                    }
                }
                if (res) ::freeaddrinfo(res);
                base::Lock lk(sh->mu);
                sh->rc = rc;
                sh->addrs = std::move(out);
                sh->done = true;
                sh->cv.notify_all();
            };
            try {
                std::thread(std::move(work)).detach();
            } catch (const std::system_error& e) {
                return base::fail("lookup " + host + ": " + e.what());
            }
            // Taking the lock keeps this notification from falling between the waiter's test of
            // ctx.done() and its sleep, where it would be lost.
            auto reg = ctx.onDone([sh] {
                base::Lock lk(sh->mu);
                sh->cv.notify_all();
            });
            base::UniqueLock lk(sh->mu);
            while (!sh->done && !ctx.done()) lk.wait(sh->cv);
            // An answer that is already there wins over a context that has ended too.
            if (!sh->done) return base::fail(*ctx.err());
            if (sh->rc != 0) return base::fail("lookup " + host + ": " + ::gai_strerror(sh->rc));
            if (sh->addrs.empty()) return base::fail("lookup " + host + ": no such host");
            return sh->addrs;
        };
}

}  // namespace ovrin::net
