// Serving without a tunnel session: this build has no engine to run a tunnel
// with, so it answers "state" truthfully (nothing runs) and refuses whatever
// would need one.
#include "base/encoding.hpp"
#include "run.hpp"

namespace ovrin::service {

// Without a session nothing ever sets routes.
void purge() {}

Serving makeServing(const RunOptions&, std::function<void()>) {
    Serving s;
    s.handler = [run = base::randomId()](const std::string&, uint32_t, const ipc::Request& req) {
        ipc::State st;
        st.V = ipc::kVersion;
        st.Build = kBuild;
        st.Status = "disconnected";
        bool idle = req.Op == "state" || req.Op == "open" || req.Op == "stop" ||
                    (req.Op == "update" && req.Update && !req.Update->Try);
        if (req.V != ipc::kVersion || !idle) {
            st.Error = "invalid";
            return st;
        }
        st.Run = run;
        return st;
    };
    s.close = [] {};
    return s;
}

}  // namespace ovrin::service
