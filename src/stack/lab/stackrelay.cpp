// Runs the stack on a fresh TUN interface for benchmarks and by hand:
// TCP to port 7 is echoed, to port 9 discarded, anything else relayed to the
// target; UDP is echoed. Prints "ready" once the interface exists (the caller
// configures it, and may move it to another namespace), and the stack's
// counters on SIGTERM or SIGINT.
//
//   stackrelay <ifname> <target addr:port> [mtu] [offload]
//
// With "offload" the adapter hands over large TCP packets and takes runs of
// segments as large packets (virtio-net headers).
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "stack/lab/lab.hpp"

using namespace ovrin;

namespace {

class Bench final : public stack::ConnectionHandler {
  public:
    explicit Bench(base::AddrPort target) : relay_(std::move(target)) {}
    void HandleConnection(stack::Connection conn, stack::Destination d) override {
        if (d.network == stack::Network::Tcp && d.address.port() == 9) {
            auto& c = *std::get<std::shared_ptr<stack::TcpConn>>(conn);
            uint8_t buf[1024];
            while (c.read(buf)) {
            }
            return;
        }
        if (d.network == stack::Network::Udp || d.address.port() == 7)
            return echo_.HandleConnection(std::move(conn), d);
        relay_.HandleConnection(std::move(conn), d);
    }

  private:
    stack::lab::EchoHandler echo_;
    stack::lab::RelayHandler relay_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: stackrelay <ifname> <target addr:port> [mtu] [offload]\n";
        return 2;
    }
    auto target = base::AddrPort::parse(argv[2]);
    if (!target) {
        std::cerr << "stackrelay: bad target " << argv[2] << "\n";
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    bool offload = argc > 4 && std::string(argv[4]) == "offload";
    auto tun = stack::lab::openTun(argv[1], offload);
    if (!tun) {
        std::cerr << "stackrelay: " << tun.error().message() << "\n";
        return 1;
    }
    Bench handler(*target);
    stack::Options o;
    if (argc > 3) o.mtu = uint32_t(std::stoul(argv[3]));
    auto s = stack::NewStack(base::Context(), &handler, **tun, o);
    if (!s) {
        std::cerr << "stackrelay: " << s.error().message() << "\n";
        return 1;
    }
    (*s)->Start();
    std::cout << "ready" << std::endl;
    int sig;
    sigwait(&set, &sig);
    auto k = (*s)->counters();
    std::printf(
        "packets in %lu out %lu; tcp accepted %lu, retransmits %lu, recoveries %lu, "
        "time-outs %lu, SACK blocks in %lu out %lu, held %lu; malformed %lu, bad checksum %lu\n",
        k.packetsIn, k.packetsOut, k.tcpAccepted, k.tcpRetransmits, k.tcpRecoveries, k.tcpTimeouts,
        k.tcpSackBlocksIn, k.tcpSackBlocksOut, k.tcpOutOfOrder, k.malformed, k.badChecksum);
    std::fflush(stdout);
    (void)(*s)->Close();
    (void)(*tun)->Close();
    return 0;
}
