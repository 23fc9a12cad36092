// The REALITY server: reads each connection's first flight, completes a TLS
// 1.3 handshake with our clients and hands the plaintext stream to a handler,
// and relays everything else byte for byte to the camouflage target.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/time.hpp"
#include "net/conn.hpp"
#include "net/listener.hpp"
#include "reality-server/auth.hpp"
#include "reality-server/cert.hpp"
#include "reality-server/config.hpp"

namespace ovrin::reality {

// What a handler learns about an authenticated client.
struct Session {
    std::string serverName;
    std::string alpn;
    ShortId shortId{};
    std::optional<base::AddrPort> remote;
};

// Serves one authenticated stream until it ends; the server closes it after.
using Handler = std::function<void(const base::Context&, net::Conn&, const Session&)>;

// Writes back whatever it reads, then ends its side.
Handler echoHandler();
// Reads one line "host:port\n", and when `policy` allows it connects there
// and copies both ways; otherwise closes.
Handler connectHandler(Policy policy, net::Dialer dialer);

// Copies both ways until both directions have ended or one fails; an end of
// stream is passed on as closeWrite.
void splice(net::Conn& a, net::Conn& b);

struct ServerOptions {
    AuthConfig auth;
    std::string target;  // host:port
    Handler handler;
    std::vector<std::string> alpn{"h2", "http/1.1"};
    base::Clock clock = base::systemClock();
    net::Dialer dialer;
    base::Duration helloTimeout{std::chrono::seconds(10)};
    std::function<void(const std::string&)> log;  // may be empty
};

class Server {
  public:
    static base::Result<std::unique_ptr<Server>> start(const base::AddrPort& listen,
                                                       ServerOptions opts);
    ~Server();
    const base::AddrPort& addr() const { return listener_->addr(); }
    // Stops accepting, ends every connection and waits for them.
    void stop();

  private:
    Server(std::unique_ptr<net::Listener> l, ServerOptions opts, HostPort target,
           CertTemplate cert);
    void acceptLoop();
    void serve(net::ConnPtr conn);
    void relay(net::Conn& client, const base::Bytes& firstBytes, const std::string& why);
    void log(const std::string& line) const;

    std::unique_ptr<net::Listener> listener_;
    ServerOptions opts_;
    HostPort target_;
    CertTemplate cert_;
    base::Context ctx_;
    base::CancelFn cancel_;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;
    bool stopped_ = false;
};

}  // namespace ovrin::reality
