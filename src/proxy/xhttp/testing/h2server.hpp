// Test-only: a small XHTTP server on nghttp2's server API (not on the
// client's HTTP/2 code). Each session's upload comes back as its download:
// "stream-one" echoes the POST body in its answer; a GET to path + session id
// streams what the session's POST (stream-up) or numbered POSTs (packet-up,
// put back in order) bring. Sessions span connections.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.hpp"

namespace ovrin::proxy::xhttp::testing {

struct Seen {
    int connection = 0;  // in order of the connections served
    std::string method, path;
    std::map<std::string, std::string> header;
};

class H2Server {
  public:
    explicit H2Server(std::string basePath) : base_(std::move(basePath)) {}
    // The status of every numbered upload POST (200 normally).
    std::atomic<int> uploadStatus{200};

    // Serves one HTTP/2 connection until it ends.
    void serve(net::Conn& conn);
    std::vector<Seen> seen() const;
    // Breaks every connection being served (as a network failure would).
    void dropAll();
    int connections() const { return connections_; }

    struct Pipe;
    struct Session;

  private:
    std::shared_ptr<Session> session(const std::string& id);
    void record(const Seen& s);

    std::string base_;
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::vector<Seen> seen_;
    std::vector<net::Conn*> serving_;
    friend struct ServerConn;
};

}  // namespace ovrin::proxy::xhttp::testing
