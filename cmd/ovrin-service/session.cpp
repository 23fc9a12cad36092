// Serving through the tunnel session over the platform's core.
#include "tunnel/session.hpp"

#include <memory>

#include "engineless_core.hpp"
#include "manager.hpp"
#include "run.hpp"

namespace ovrin::service {

void purge() {
    wincore::Purge();
}

Serving makeServing(const RunOptions& opts, std::function<void()> abort) {
    // Bypass routes an earlier run left behind (a crash, a kill) would let
    // traffic past the tunnel; they go before anything is served.
    purge();
    // The core and the session live for the rest of the process.
    auto core = std::make_shared<EnginelessCore>();
    core->Bind = opts.bind;
    std::shared_ptr<tunnel::Session> session = tunnel::Session::New(*core, kBuild);
    if (opts.service) {
        session->Log = [](const std::string& what, const base::Error& err) { report(what, err); };
        session->Abort = std::move(abort);
    }
    Serving s;
    s.handler = [core, session](const std::string& client, uint32_t pid, const ipc::Request& req) {
        return session->Handle(client, pid, req);
    };
    s.close = [session] { session->Close(); };
    return s;
}

}  // namespace ovrin::service
