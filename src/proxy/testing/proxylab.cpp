// Runs the proxy core as the service would for a stealth step, with the
// direct outbound in place of the server's protocol, for benchmarks and by
// hand. The adapter covers every address of this namespace; the core's own
// sockets leave by <physical>. Prints "ready" once up, and the counters on
// SIGTERM or SIGINT. Takes a private resolver file first, so the adapter's
// DNS never reaches the machine's.
//
//   proxylab <physical interface> <tunnel DNS server>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "connect/config.hpp"
#include "proxy/instance.hpp"
#include "proxy/testing/direct.hpp"
#include "tun/tun.hpp"

using namespace ovrin;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: proxylab <physical interface> <tunnel DNS server>\n";
        return 2;
    }
    std::string resolv = "/tmp/proxylab-resolv-" + std::to_string(getpid());
    std::ofstream(resolv) << "nameserver " << argv[2] << "\n";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv.c_str(), tun::kResolverFile, nullptr, MS_BIND, nullptr) != 0) {
        std::perror("private resolver file");
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    connect::Tovo t;
    t.DNS = {argv[2]};
    t.Outbound.Settings.Vnext = {
        {"192.0.2.1", 443, {{"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", ""}}}};
    t.Outbound.Stream.Network = "raw";
    t.Outbound.Stream.Security = "reality";
    auto doc = t.TovoConfig(t.Adapter("OVRIN VPN", false), argv[1]);
    auto inst = proxy::newInstance(
        *doc, {.protocols = {{"vless", proxy::testing::directFactory()}}, .refuseIPv6 = true});
    if (!inst) {
        std::cerr << inst.error().message() << "\n";
        return 1;
    }
    if (auto st = (*inst)->start(); !st) {
        std::cerr << st.error().message() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    (*inst)->visitCounters(
        [](const std::string& name, uint64_t v) { std::cout << name << " " << v << "\n"; });
    (void)(*inst)->close();
    umount(tun::kResolverFile);
    unlink(resolv.c_str());
    return 0;
}
