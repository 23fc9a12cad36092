// Serving through the tunnel session over the platform core and its engines.
#include "session/session.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "engines/engine_core.hpp"
#include "manager.hpp"
#include "run.hpp"

namespace ovrin::service {

Serving makeServing(const RunOptions& opts, std::function<void()> abort) {
    // Bypass routes and a resolver file an earlier run left behind (a crash,
    // a kill) would let traffic past the tunnel; they go before anything is
    // served.
    purge();
    // The core and the session live for the rest of the process.
    auto core = std::make_shared<engines::EngineCore>();
    core->Bind = opts.bind;
    session::SessionOptions o;
    o.Build = kBuild;
    if (opts.service) {
        o.Log = [](const std::string& what, const base::Error& err) { report(what, err); };
        o.Abort = std::move(abort);
    } else {
        // In the foreground the failures go to the console, where the person
        // who started it looks.
        o.Log = [](const std::string& what, const base::Error& err) {
            std::fprintf(stderr, "ovrin-service: %s: %s\n", what.c_str(), err.message().c_str());
        };
        // What each connect step cost, for whoever watches the connect time.
        o.Steps = [](const session::StepFigures& f) {
            auto ms = [](base::Duration d) {
                return static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
            };
            std::string name = f.step.Protocol;
            if (!f.step.Transport.empty()) name += "/" + f.step.Transport;
            std::fprintf(stderr,
                         "ovrin-service: step %s: start %lld ms, handshake %lld ms, probe %lld ms "
                         "(%d tries), %s\n",
                         name.c_str(), ms(f.start), ms(f.handshake), ms(f.probe), f.probes,
                         f.up ? "up" : "not up");
        };
    }
    auto log = o.Log;
    std::shared_ptr<session::Session> session = session::Session::New(*core, std::move(o));
    // A kill switch an earlier process kept when it died is taken over before
    // the first request: its block has stayed in force since, and stays held.
    if (auto kept = core->Kept()) {
        session->Restore(*kept);
    } else if (auto st = core->Keep(std::nullopt); !st) {
        log("keep", st.error());
    }
    Serving s;
    s.handler = [core, session](const std::string& client, uint32_t pid, const ipc::Request& req) {
        return session->Handle(client, pid, req);
    };
    s.close = [session] { session->Close(); };
    return s;
}

}  // namespace ovrin::service
