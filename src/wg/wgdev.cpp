// wgdev: runs our WireGuard device on a Linux TUN interface, for tests and
// benchmarks. The configuration text comes from a file and/or later through
// the stock `wg` tool over /var/run/wireguard/<ifname>.sock.
//
//   wgdev <ifname> [-c config-file] [-m mtu] [-q queues]
//
// Runs in the foreground until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tun/path.hpp"
#include "wg/device.hpp"
#include "wg/tun_port.hpp"
#include "wg/uapi_socket.hpp"

using namespace ovrin;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wgdev <ifname> [-c config-file] [-m mtu] [-q queues]\n");
        return 2;
    }
    std::string name = argv[1], config;
    int mtu = 1420;
    size_t queues = tun::defaultQueues();
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "-c"))
            config = argv[i + 1];
        else if (!std::strcmp(argv[i], "-m"))
            mtu = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-q"))
            queues = size_t(std::max(1, std::atoi(argv[i + 1])));
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    auto path = tun::openAdapter(name, {.queues = queues, .offload = true, .mtu = mtu});
    if (!path) {
        std::fprintf(stderr, "wgdev: %s\n", path.error().message().c_str());
        return 1;
    }
    wg::TunPort port(**path);
    wg::DeviceOptions opt;
    if (const char* w = std::getenv("OVRIN_WG_WORKERS")) opt.workers = std::atoi(w);
    wg::Device dev(port, wg::makeBind(), base::systemClock(), opt);
    if (!config.empty()) {
        std::ifstream f(config);
        std::stringstream ss;
        ss << f.rdbuf();
        if (!f) {
            std::fprintf(stderr, "wgdev: cannot read %s\n", config.c_str());
            return 1;
        }
        if (auto st = dev.ipcSet(ss.str()); !st) {
            std::fprintf(stderr, "wgdev: %s\n", st.error().message().c_str());
            return 1;
        }
    }
    if (auto st = dev.up(); !st) {
        std::fprintf(stderr, "wgdev: %s\n", st.error().message().c_str());
        return 1;
    }
    mkdir("/var/run/wireguard", 0755);
    auto sock = wg::UapiSocket::listen(dev, "/var/run/wireguard/" + name + ".sock");
    if (!sock) {
        std::fprintf(stderr, "wgdev: %s\n", sock.error().message().c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    sock->reset();
    dev.close();
    return 0;
}
