#include "serve.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ovrin::service {
namespace {

// Connections being served per owner; an owner without connections has no
// entry. Connections whose owner is unknown share the empty key.
struct Counts {
    std::mutex mu;
    std::map<std::string, int> n;

    bool take(const std::string& owner) {
        std::lock_guard lock(mu);
        int& c = n[owner];
        if (c >= kPerUser) return false;
        ++c;
        return true;
    }
    void give(const std::string& owner) {
        std::lock_guard lock(mu);
        auto it = n.find(owner);
        if (it != n.end() && --it->second <= 0) n.erase(it);
    }
};

void connection(pipe::Conn& conn, uint32_t pid, const Handler& handler) {
    conn.setDeadline(base::SteadyClock::now() + kConnDeadline);
    ipc::Request req;
    if (!ipc::Read(conn, req)) return;
    auto client = pipe::Client(conn);
    if (!client) return;
    ipc::State answer;
    if (auto admitted = pipe::Admitted(conn); !admitted) {
        // Told in so many words, and nothing else about the service.
        answer.V = ipc::kVersion;
        answer.Error = admitted.error().message();
    } else {
        answer = handler(*client, pid, req);
    }
    conn.setDeadline(base::SteadyClock::now() + kConnDeadline);
    (void)ipc::Write(conn, answer);
}

}  // namespace

void serve(pipe::Listener& listener, Handler handler) {
    auto counts = std::make_shared<Counts>();
    auto shared = std::make_shared<const Handler>(std::move(handler));
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted) {
            if (accepted.error().is(pipe::kClosed)) return;
            std::this_thread::sleep_for(kAcceptRetry);
            continue;
        }
        std::shared_ptr<pipe::Conn> conn = std::move(*accepted);
        uint32_t pid = pipe::Process(*conn);
        std::string owner = pipe::Owner(pid);
        if (!counts->take(owner)) {
            conn->close();
            continue;
        }
        try {
            std::thread([conn, pid, owner, counts, shared] {
                connection(*conn, pid, *shared);
                conn->close();
                counts->give(owner);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: drop it as if over the limit.
            conn->close();
            counts->give(owner);
        }
    }
}

}  // namespace ovrin::service
