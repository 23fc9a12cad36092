// A TCP listener whose accepted connections are ordinary Conns: the servers
// of the lab and the tests are its users.
#pragma once

#include <atomic>
#include <memory>

#include "net/conn.hpp"

namespace ovrin::net {

class Listener {
  public:
    // Listens on `at` (port 0 picks a free one).
    static base::Result<std::unique_ptr<Listener>> listen(const base::AddrPort& at);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next connection; base::kCanceled once close() was called.
    base::Result<ConnPtr> accept();
    // Wakes a blocked accept() for good; safe from any thread.
    void close();
    const base::AddrPort& addr() const { return addr_; }

  private:
    Listener(Handle fd, Handle wake, base::AddrPort addr) : fd_(fd), wake_(wake), addr_(addr) {}
    Handle fd_;
    Handle wake_;
    base::AddrPort addr_;
    std::atomic<bool> closed_{false};
};

}  // namespace ovrin::net
