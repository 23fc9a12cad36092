// The service's serving with the platform core and its engine runner, for the
// lab build of the program (ovrin-service-lab): the same entry, command line
// and pipe server as ovrin-service, with the session driving EngineCore.
#include <memory>

#include "manager.hpp"
#include "ovrincore/engine_core.hpp"
#include "run.hpp"
#include "tunnel/session.hpp"

namespace ovrin::service {

Serving makeServing(const RunOptions& opts, std::function<void()> abort) {
    // The core and the session live for the rest of the process.
    auto core = std::make_shared<ovrincore::EngineCore>();
    core->Bind = opts.bind;
    std::shared_ptr<tunnel::Session> session = tunnel::Session::New(*core, kBuild);
    if (opts.service) {
        session->Log = [](const std::string& what, const base::Error& err) { report(what, err); };
        session->Abort = std::move(abort);
    } else {
        // In the foreground the lab wants to see why a step failed.
        session->Log = [](const std::string& what, const base::Error& err) {
            std::fprintf(stderr, "ovrin-service: %s: %s\n", what.c_str(), err.message().c_str());
        };
    }
    wincore::Purge();
    Serving s;
    s.handler = [core, session](const std::string& client, uint32_t pid, const ipc::Request& req) {
        return session->Handle(client, pid, req);
    };
    s.close = [core, session] { session->Close(); };
    return s;
}

}  // namespace ovrin::service
