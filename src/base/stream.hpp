// The byte-stream seam shared by the pipe, TCP, TLS and tunnelled connections.
// A read returns at least one byte, or kEndOfStream at the end, or an error;
// a deadline that passes fails the pending and later calls with
// kDeadlineExceeded until a new deadline is set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ovrin::base {

class Stream {
  public:
    virtual ~Stream() = default;
    virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
    // Writes all of buf or fails.
    virtual Status write(std::span<const uint8_t> buf) = 0;
    // Ends the sending direction; reading goes on.
    virtual Status closeWrite() = 0;
    virtual void close() = 0;
    // One deadline for reads and writes; nullopt clears it.
    virtual void setDeadline(std::optional<SteadyTime> deadline) = 0;
};

// A stream over a connected socket descriptor (on Windows a Winsock socket),
// owning it.
class FdStream : public Stream {
  public:
    explicit FdStream(intptr_t fd);
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    Result<size_t> read(std::span<uint8_t> buf) override;
    Status write(std::span<const uint8_t> buf) override;
    Status closeWrite() override;
    void close() override;
    void setDeadline(std::optional<SteadyTime> deadline) override;
    intptr_t fd() const { return fd_; }

  private:
    // Waits until the descriptor is ready for `events` or the deadline passes.
    Status await(short events);
    // The poll timeout the deadline leaves, in milliseconds (-1: none);
    // kDeadlineExceeded once it has passed.
    Result<int> pollTimeout() const;
    intptr_t fd_;
    std::optional<SteadyTime> deadline_;
};

// Two connected stream sockets of this machine (a Unix socket pair; on Windows
// a loopback TCP connection), for FdStream.
Result<std::pair<intptr_t, intptr_t>> socketPair();

}  // namespace ovrin::base
