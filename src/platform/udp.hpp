// A connected UDP socket for one DNS exchange, over the platform's sockets.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "net/conn.hpp"

namespace ovrin::platform::detail {

class QuerySocket {
  public:
    // A socket of the server's family, given to the hook before it connects.
    static base::Result<QuerySocket> open(const base::AddrPort& server,
                                          const net::SocketControl& hook);
    QuerySocket(QuerySocket&& o) noexcept : handle_(o.handle_), server_(o.server_) {
        o.handle_ = net::kNoHandle;
    }
    QuerySocket& operator=(QuerySocket&&) = delete;
    ~QuerySocket();

    base::Status send(std::string_view bytes);
    // Waits up to ms for one datagram; 0 when none came in that time.
    base::Result<size_t> receive(std::span<char> buf, int ms);

  private:
    QuerySocket(net::Handle h, base::AddrPort server) : handle_(h), server_(server) {}
    net::Handle handle_;
    base::AddrPort server_;
};

}  // namespace ovrin::platform::detail
