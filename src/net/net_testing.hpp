// Test fixtures for the connection layer and its users (not shipped): a test
// PKI made on the fly with the openssl command, a scriptable TLS server on
// loopback, and child processes (nghttpd, openssl s_server) that are stopped
// when they go out of scope. Under Wine a program without ".exe" is the host's
// own (a Linux program), started through Wine; Windows paths in its arguments
// are given to it as the host's paths.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::net::testing {

// A CA, a leaf for "localhost", 127.0.0.1 and ::1 signed by it, and a
// self-signed leaf for the same names that nobody trusts. The first call sets
// SSL_CERT_FILE to the CA, so it must come before any TLS client runs.
struct Pki {
    std::string dir;
    std::string caCert;
    std::string cert, key;                    // trusted leaf
    std::string untrustedCert, untrustedKey;  // self-signed leaf
};
const Pki& pki();

// A free TCP port on 127.0.0.1 (bound and released).
uint16_t freePort();
// Waits until something accepts on 127.0.0.1:port; false after `ms`.
bool waitForPort(uint16_t port, int ms = 5000);

// A child process started with an argument vector (no shell); killed by its pid.
// Its standard output goes to `out` when given, else nowhere; on Linux it is
// also killed when the thread that started it ends.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& cwd = {},
          const std::string& out = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    std::intptr_t handle_ = -1;
};

// Sets a variable of this process's environment (and its children's).
void setEnv(const char* name, const std::string& value);

// Runs a program to its end (as Child starts it): its exit code, or -1.
int run(const std::vector<std::string>& argv, const std::string& out = {});

// One accepted plain TCP connection: blocking reads and writes.
class Socket {
  public:
    explicit Socket(std::intptr_t fd) : fd_(fd) {}
    // Bytes read, 0 at the end of the stream, negative on an error.
    long read(void* buf, size_t len);
    bool write(std::string_view data);

  private:
    std::intptr_t fd_;
};

// A plain TCP listener on 127.0.0.1 that runs `fn` on the first connection
// it accepts (on a thread of its own), then closes it.
class PlainServer {
  public:
    explicit PlainServer(std::function<void(Socket&)> fn);
    ~PlainServer();
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;
    // Waits until `fn` has returned.
    void join();
    uint16_t port = 0;

  private:
    std::intptr_t listen_ = -1;
    std::thread t_;
};

// One accepted TLS connection as the server's handler sees it.
class Peer {
  public:
    Peer(SSL* ssl, std::intptr_t fd) : ssl_(ssl), fd_(fd) {}
    struct Req {
        std::string method, path;
        std::map<std::string, std::string> header;  // names lower-cased
        std::string body;
    };
    // Reads one HTTP/1.1 request (Content-Length bodies only).
    bool readRequest(Req& out);
    bool write(std::string_view data);
    // Closes with a TCP reset.
    void reset();
    SSL* ssl() const { return ssl_; }

  private:
    SSL* ssl_;
    std::intptr_t fd_;
    std::string buf_;
};

struct ServerOptions {
    bool untrusted = false;          // present the self-signed leaf
    int delayBeforeHandshakeMs = 0;  // accept, then wait before TLS
    bool offerH2 = false;            // normally only "http/1.1" is chosen
    uint16_t port = 0;               // 0: any free port
};

// A TLS server on 127.0.0.1 with a port of its own; each connection runs
// `handler` on its own thread.
class TlsServer {
  public:
    using Handler = std::function<void(Peer&)>;
    TlsServer(Handler handler, ServerOptions opts = {});
    ~TlsServer();
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    std::string host() const { return "localhost:" + std::to_string(port_); }

  private:
    void serve();
    Handler handler_;
    ServerOptions opts_;
    SSL_CTX* ctx_ = nullptr;
    std::intptr_t listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// A full HTTP/1.1 answer with a Content-Length.
std::string answer(int status, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& header = {});

}  // namespace ovrin::net::testing
