// The pipe call to the service: a fresh connection per request, checked to be
// the service's before anything is written, closed after the answer.
#include "desktop/services.hpp"
#include "ipc/ipc.hpp"
#include "pipe/pipe.hpp"

namespace ovrin::desktop {

base::Result<ipc::State> Services::Service(const ipc::Request& req) {
    auto conn = pipe::Dial();
    if (!conn) return std::unexpected(conn.error());
    return ipc::Call(**conn, req);
}

}  // namespace ovrin::desktop
