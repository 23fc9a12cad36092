// Serving through the tunnel session and the platform's core.
#include "tunnel/session.hpp"

#include <memory>

#include "manager.hpp"
#include "pending_core.hpp"
#include "run.hpp"

namespace ovrin::service {

Serving makeServing(const RunOptions& opts, std::function<void()> abort) {
    // The core and the session live for the rest of the process.
    auto core = std::make_shared<PendingCore>();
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
