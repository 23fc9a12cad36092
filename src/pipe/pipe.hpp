// The local endpoint between the desktop program and the service, and the
// identity checks each side makes of the other. The desktop program talks only
// to an endpoint the system account made (Dial, ownedBySystem); the service
// learns the process and the user behind every connection (Process, Owner,
// Client) and where a process's executable lives (Image).
//
// A user is named by its identifier text; the system account's is kSystem.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace ovrin::pipe {

// Where the service listens unless OVRIN_PIPE_PATH names another place: a
// socket under /run on Linux, \\.\pipe\ZizerOVU on Windows.
extern const std::string_view kDefaultPath;
inline constexpr const char* kPathVariable = "OVRIN_PIPE_PATH";
// How long Dial may take, waiting for a free slot included.
inline constexpr auto kDialLimit = std::chrono::seconds(3);
// The user identifier of the system account: uid 0, or LocalSystem's SID.
extern const std::string_view kSystem;
// Windows: owner and group LocalSystem; a protected list that refuses network
// logons, gives LocalSystem everything and interactive users read, write and
// synchronise, but not the right to create another instance.
inline constexpr std::string_view kSecurityDescriptor =
    "O:SYG:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;0x12019b;;;IU)";

extern const base::Error kNotService;   // "the pipe is not the service's"
extern const base::Error kNoHandle;     // "no handle"
extern const base::Error kClosed;       // "listener closed"
extern const base::Error kNotAdmitted;  // "access denied"

// The endpoint's path: OVRIN_PIPE_PATH when set and not empty, else kDefaultPath.
std::string path();

// One connected endpoint: a stream with deadlines over the platform's
// connection handle (a socket descriptor on Linux), which the identity checks
// need; handle() is -1 once closed.
class Conn : public base::Stream {
  public:
    explicit Conn(intptr_t handle, std::string where = {});
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    base::Result<size_t> read(std::span<uint8_t> buf) override { return io_->read(buf); }
    base::Status write(std::span<const uint8_t> buf) override { return io_->write(buf); }
    base::Status closeWrite() override { return io_->closeWrite(); }
    void close() override;
    void setDeadline(std::optional<base::SteadyTime> deadline) override {
        io_->setDeadline(deadline);
    }

    intptr_t handle() const { return handle_; }
    // The path it was dialled at (empty on the service side).
    const std::string& where() const { return path_; }

  private:
    std::unique_ptr<base::Stream> io_;
    intptr_t handle_;
    std::string path_;
};

// The service's listening endpoint. accept() blocks until a client comes or
// close() is called from any thread; after close() it fails with kClosed.
class Listener {
  public:
    // Creates the endpoint at `where`, together with its directory, readable
    // and connectable by every local user and replaceable by nobody but the
    // creator. Fails when another live listener already serves that path.
    static base::Result<std::unique_ptr<Listener>> listen(const std::string& where);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    base::Result<std::unique_ptr<Conn>> accept();
    void close();
    const std::string& where() const { return path_; }

    // The platform's handles.
    struct State;

  private:
    Listener(std::unique_ptr<State> s, std::string path);
    std::unique_ptr<State> s_;
    std::string path_;
    std::atomic<bool> closed_{false};
};

// Desktop side. Dial connects to path() within kDialLimit and then checks
// ownedBySystem; a refused endpoint is closed before anything is written.
base::Result<std::unique_ptr<Conn>> Dial();
base::Result<std::unique_ptr<Conn>> Dial(const std::string& where);
// Succeeds only when the listening peer runs as the system account and the
// endpoint's file belongs to it; otherwise kNotService.
base::Status ownedBySystem(const Conn& conn);

// Service side.
// The client's process ID, 0 when it cannot be had.
uint32_t Process(const Conn& conn);
// The user the process runs as; empty when it cannot be had or the process
// has ended.
std::string Owner(uint32_t pid);
// The full path of the process's executable, empty when it cannot be had.
std::string Image(uint32_t pid);
// The user at the other end of the connection.
base::Result<std::string> Client(const Conn& conn);
// Whether the user at the other end may use the service at all: the system
// account and the people who log in, never service accounts; otherwise
// kNotAdmitted. On Linux that is uid 0 and the human range of
// /etc/login.defs (UID_MIN to UID_MAX, 1000 to 60000 by default) without
// nobody.
base::Status Admitted(const Conn& conn);

// The rule of Admitted over a uid and the text of /etc/login.defs (pure).
bool admits(uint32_t uid, std::string_view loginDefs);

}  // namespace ovrin::pipe
