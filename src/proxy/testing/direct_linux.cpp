/*
 * Carries proxied sessions straight to their destinations with ordinary sockets. A TCP session is
 * dialled through the environment's dialer and then handed to the relay until it ends. A UDP flow
 * gets one socket and two loops: the calling thread sends the application's datagrams, while a
 * second thread passes replies back. Both share the descriptor and the application's connection,
 * so the second thread must be joined before the descriptor is closed.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "proxy/testing/direct.hpp"

namespace ovrin::proxy::testing {

namespace {

socklen_t toSockaddr(const base::AddrPort& a, sockaddr_in6& out) {
    std::memset(&out, 0, sizeof out);
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(a.port());
    std::memcpy(&out.sin6_addr, a.addr().as16().data(), 16);
    return sizeof out;
}

// Undoes the mapping, so a reply from an IPv4 host carries a plain IPv4 address again.
base::AddrPort fromSockaddr(const sockaddr_in6& in) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in.sin6_addr, 16);
    return base::AddrPort(base::Addr::v6(b).unmap(), ntohs(in.sin6_port));
}

class Direct final : public Outbound {
  public:
    explicit Direct(const OutboundEnv& env) : env_(env) {}

    base::Status handleTcp(const Session& s, net::Conn& app) override {
        // The handshake limit covers the dial alone; cancel runs before the result is checked, so
        // both outcomes release it.
        auto [ctx, cancel] = base::Context::withTimeout(s.ctx, env_.timeouts.handshake);
        auto server = env_.dialer->dial(ctx, s.destination.host(), s.destination.port);
        cancel();
        if (!server) return std::unexpected(server.error());
        auto st = relay(s, app, **server, env_.timeouts);
        (*server)->close();
        return st;
    }

    // One dual-stack socket per flow: datagrams go where the application sent
    // each, replies come back from whoever answered.
    base::Status handleUdp(const Session& s, PacketConn& app) override {
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return base::failOs("socket", errno);
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        // Runs before anything is sent, so the first datagram already leaves under the control's
        // settings.
        if (env_.udpControl) {
            base::AddrPort first(s.destination.ip, s.destination.port);
            if (auto st = env_.udpControl(fd, first); !st) {
                ::close(fd);
                return st;
            }
        }
        std::atomic<bool> done{false};
        std::thread down([&] {
            std::vector<uint8_t> buf(65535);
            while (!done.load()) {
                pollfd p{fd, POLLIN, 0};
                // The 100 ms limit lets the thread notice done even when no reply comes.
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                (void)app.writeTo(std::span(buf.data(), static_cast<size_t>(n)),
                                  fromSockaddr(from));
            }
        });
        std::vector<uint8_t> buf(65535);
        base::Status result;
        for (;;) {
            app.setReadDeadline(base::SteadyClock::now() + env_.timeouts.idle);
            auto d = app.readFrom(buf);
            if (!d) {
                // End of stream and an idle timeout are normal ends of a flow and leave the result
                // a success.
                if (!d.error().is(base::kEndOfStream) && !d.error().is(net::kIOTimeout))
                    result = std::unexpected(d.error());
                break;
            }
            sockaddr_in6 to;
            socklen_t len = toSockaddr(d->destination, to);
            (void)::sendto(fd, buf.data(), d->size, 0, reinterpret_cast<sockaddr*>(&to), len);
        }
        // The order matters: the thread uses fd until it is joined, and a descriptor closed
        // earlier could be reused elsewhere in the process.
        done = true;
        down.join();
        ::close(fd);
        return result;
    }

  private:
    OutboundEnv env_;
};

}  // namespace

OutboundFactory directFactory() {
    return [](const base::json::Value&,
              const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
        return std::make_unique<Direct>(env);
    };
}

}  // namespace ovrin::proxy::testing
