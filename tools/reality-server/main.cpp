// reality-server: the REALITY server for the lab and tests.
//
//   reality-server -config server.json [flags]   serve (flags as in config.hpp)
//   reality-server keygen                         print a new key pair
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "reality-server/server.hpp"
#include "reality-server/vless.hpp"
#include "reality-server/xhttp.hpp"

using namespace ovrin;

namespace {

int keygen() {
    auto k = reality::X25519::generate();
    std::cout << "privateKey: " << base::base64Encode(k.priv, base::Base64::UrlRaw) << "\n"
              << "publicKey: " << base::base64Encode(k.pub, base::Base64::UrlRaw) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "keygen") return keygen();
    if (args.empty() || args[0] == "-h" || args[0] == "-help") {
        std::cerr << "usage: reality-server -config FILE [-listen ip:port] [-v] ...\n"
                     "       reality-server keygen\n";
        return 2;
    }
    auto cfg = reality::configFromArgs(args);
    if (!cfg) {
        std::cerr << "reality-server: " << cfg.error().message() << "\n";
        return 2;
    }

    // Signals are taken by sigwait below, so every thread must block them.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    static std::mutex logMu;
    reality::ServerOptions opts;
    opts.auth = cfg->auth;
    opts.target = cfg->target;
    opts.alpn = cfg->alpn;
    if (cfg->verbose) {
        opts.log = [](const std::string& line) {
            std::lock_guard lk(logMu);
            std::cerr << "reality-server: " << line << "\n";
        };
    }
    reality::vless::Options vo;
    for (auto& u : cfg->users) vo.users.push_back(*reality::vless::parseId(u));
    vo.usersFile = cfg->usersFile;
    vo.policy = *reality::Policy::parse(cfg->allow);
    vo.log = opts.log;
    if (cfg->handler == "connect") {
        opts.handler = reality::connectHandler(vo.policy, net::Dialer{});
    } else if (cfg->handler == "vless") {
        opts.handler = reality::vless::handler(std::move(vo));
    } else if (cfg->handler == "xhttp") {
        reality::xhttp::Options xo;
        xo.path = cfg->path;
        xo.vless = std::move(vo);
        opts.handler = reality::xhttp::handler(std::move(xo));
    } else {
        opts.handler = reality::echoHandler();
    }
    auto server = reality::Server::start(cfg->listen, std::move(opts));
    if (!server) {
        std::cerr << "reality-server: " << server.error().message() << "\n";
        return 1;
    }
    // The public key is what clients are given; the private key never leaves the config.
    std::cerr << "reality-server: listening on " << (*server)->addr().toString() << ", public key "
              << base::base64Encode(cfg->auth.key.pub, base::Base64::UrlRaw) << ", handler "
              << cfg->handler << std::endl;
    int sig = 0;
    sigwait(&sigs, &sig);
    (*server)->stop();
    return 0;
}
