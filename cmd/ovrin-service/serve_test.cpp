// The pipe server in this process, over a socket in a temporary directory,
// with a handler the test controls.
#include "serve.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "cli.hpp"

namespace ovrin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client without the service-ownership check, so the test runs as any user.
std::unique_ptr<pipe::Conn> connectTo(const std::string& where) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // At most sizeof - 1 bytes are copied into a zeroed address, so the path always ends in a null
    // byte.
    std::strncpy(sa.sun_path, where.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<pipe::Conn>(fd, where);
}

// ASSERT_TRUE returns only from this helper, so a failed write marks the test as failed while the
// test body goes on.
void send(pipe::Conn& c, std::string_view bytes) {
    ASSERT_TRUE(c.write(base::asBytes(bytes)));
}

// Everything the server sends until it closes; "TIMEOUT" when it does not
// close within `limit`.
std::string rest(pipe::Conn& c, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is one point in time for the whole loop, not a fresh allowance for each read.
    c.setDeadline(base::SteadyClock::now() + limit);
    std::string out;
    uint8_t buf[4096];
    for (;;) {
        auto n = c.read(buf);
        // The loop ends only through a failed read, and the server's close arrives that way too. A
        // deadline discards what was read so far, while other errors return it.
        if (!n) return n.error().is(base::kDeadlineExceeded) ? "TIMEOUT" : out;
        out.append(base::asText({buf, *n}));
    }
}

// Runs serve() on its own thread with a handler that records its arguments and blocks while hold_
// is set. The handler runs on the server's connection threads, so mu_ guards what it shares with
// the test.
class serviceServer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "ovrin-serve-XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
        where_ = (dir_ / "pipe").string();
        // Listening starts before the thread does, so a test can connect as soon as SetUp returns.
        auto l = pipe::Listener::listen(where_);
        ASSERT_TRUE(l) << l.error().message();
        listener_ = std::move(*l);
        thread_ = std::thread([this] {
            serve(*listener_,
                  [this](const std::string& client, uint32_t pid, const ipc::Request& req) {
                      std::unique_lock lock(mu_);
                      ++calls_;
                      client_ = client;
                      pid_ = pid;
                      cv_.notify_all();
                      // Waiting gives up mu_, so several connections can be held here at once. The
                      // call was counted before the wait, which lets waitCalls see held ones.
                      cv_.wait(lock, [&] { return !hold_; });
                      ipc::State st;
                      st.V = 1;
                      st.Status = "disconnected";
                      st.Build = req.Op;  // echoes what was asked
                      return st;
                  });
            // Reached only once serve() has returned, which it does when accept reports kClosed.
            served_ = true;
        });
    }
    void TearDown() override {
        // The order matters: held handlers are let go, then closing the listener makes serve()
        // return, and only then can the join finish.
        release();
        listener_->close();
        thread_.join();
        fs::remove_all(dir_);
    }
    void release() {
        std::lock_guard lock(mu_);
        hold_ = false;
        cv_.notify_all();
    }
    bool waitCalls(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return calls_ >= n; });
    }
    int calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    fs::path dir_;
    std::string where_;
    std::unique_ptr<pipe::Listener> listener_;
    std::thread thread_;
    // Atomic because a test polls it without taking mu_.
    std::atomic<bool> served_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    int calls_ = 0;
    std::string client_;
    uint32_t pid_ = 0;
};

TEST_F(serviceServer, AnswersOneRequestWithThePeer) {
    auto c = connectTo(where_);
    ASSERT_TRUE(c);
    // Unknown members are ignored; what follows the line feed is never read.
    send(*c,
         "{\"v\":1,\"op\":\"state\",\"whatever\":[1,{\"x\":null}]}\n{\"v\":1,\"op\":\"stop\"}\n");
    // rest returns once the server has closed the connection, so the handler has already stored
    // client_ and pid_ by the checks below.
    auto answer = rest(*c);
    ASSERT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    ASSERT_EQ(answer.back(), '\n');
    auto doc = base::json::parse(answer);
    ASSERT_TRUE(doc);
    auto st = ipc::decodeState(*doc);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Build, "state");
    EXPECT_EQ(calls(), 1);
    // Both ends of the socket are this process, so the peer is its own effective user, written in
    // decimal.
    EXPECT_EQ(client_, std::to_string(::geteuid()));
    EXPECT_EQ(pid_, static_cast<uint32_t>(::getpid()));
}

TEST_F(serviceServer, IncompleteRequestsGetNoAnswer) {
    struct Case {
        const char* name;
        const char* bytes;
        bool halfClose;
    };
    // Without a line feed the server would wait for more until its deadline, so the first case
    // ends its sending side. The other two are complete lines that fail to decode.
    for (auto k : {Case{"no line feed", "{\"v\":1,\"op\":\"state\"}", true},
                   Case{"not JSON", "{\"v\":1,\n", false}, Case{"not an object", "[1]\n", false}}) {
        auto c = connectTo(where_);
        ASSERT_TRUE(c);
        send(*c, k.bytes);
        if (k.halfClose) {
            ASSERT_TRUE(c->closeWrite());
        }
        EXPECT_EQ(rest(*c), "") << k.name;
    }
    EXPECT_EQ(calls(), 0);
}

TEST_F(serviceServer, SilentClientIsClosedAfterTheDeadline) {
    auto c = connectTo(where_);
    ASSERT_TRUE(c);
    auto t0 = base::SteadyClock::now();
    EXPECT_EQ(rest(*c, 1000ms), "TIMEOUT");  // still open after 1 s
    EXPECT_EQ(rest(*c), "");                 // then closed, unanswered
    // The limit sits a little under kConnDeadline (2 s) because the server may start its clock
    // before t0 is taken.
    EXPECT_GE(base::SteadyClock::now() - t0, 1900ms);
    EXPECT_EQ(calls(), 0);
}

TEST_F(serviceServer, EightConnectionsPerUserAndInFlightOnesOutliveTheListener) {
    // Set before the first connection, when no handler is running that could read it.
    hold_ = true;
    std::vector<std::unique_ptr<pipe::Conn>> held;
    for (int i = 0; i < kPerUser; ++i) {
        held.push_back(connectTo(where_));
        ASSERT_TRUE(held.back());
        send(*held.back(), "{\"v\":1,\"op\":\"state\"}\n");
    }
    // A slot is taken before the connection's thread starts, so eight counted calls mean that all
    // eight slots are in use.
    ASSERT_TRUE(waitCalls(kPerUser));
    // The ninth is closed at once, unread and unanswered.
    auto ninth = connectTo(where_);
    ASSERT_TRUE(ninth);
    // The server may already have closed it, so the write itself may fail.
    (void)ninth->write(base::asBytes("{\"v\":1,\"op\":\"state\"}\n"));
    // An empty result within 1 s, rather than "TIMEOUT", shows that the limit closed it and not
    // the 2 s deadline.
    EXPECT_EQ(rest(*ninth, 1000ms), "");
    EXPECT_EQ(calls(), kPerUser);

    // Closing the listener ends serve; the eight still get their answers.
    listener_->close();
    for (int i = 0; i < 50 && !served_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(served_);
    release();
    // The connection threads share ownership of the handler and the counts, so they can answer
    // after serve() has returned.
    for (auto& c : held) EXPECT_NE(rest(*c).find("\"build\":\"state\""), std::string::npos);
}

TEST_F(serviceServer, SlotsComeBackWhenConnectionsEnd) {
    // One slot not given back would leave seven for the next round, and its eighth connection
    // would get no answer.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<pipe::Conn>> conns;
        for (int i = 0; i < kPerUser; ++i) {
            conns.push_back(connectTo(where_));
            send(*conns.back(), "{\"v\":1,\"op\":\"stop\"}\n");
        }
        for (auto& c : conns)
            EXPECT_NE(rest(*c).find("\"build\":\"stop\""), std::string::npos) << round;
        // The count is given back after the connection is closed.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(calls(), 3 * kPerUser);
}

TEST(serviceCli, CommandWords) {
    using K = Command::Kind;
    struct Case {
        std::vector<std::string> args;
        K kind;
        std::string bind;
    };
    // The first word picks the command and its case counts, so "Run" is a usage error. "-bind" is
    // honoured only straight after "run" and with a name behind it: "run x -bind wlan0" leaves
    // bind empty.
    for (const auto& c : std::vector<Case>{
             {{}, K::Usage, ""},
             {{"Run"}, K::Usage, ""},
             {{"-bind", "eth0"}, K::Usage, ""},
             {{"install", "now"}, K::Install, ""},
             {{"stop"}, K::Stop, ""},
             {{"uninstall"}, K::Uninstall, ""},
             {{"unblock"}, K::Unblock, ""},
             {{"run"}, K::Run, ""},
             {{"run", "-bind"}, K::Run, ""},
             {{"run", "-bind", "wlan0", "x"}, K::Run, "wlan0"},
             {{"run", "x", "-bind", "wlan0"}, K::Run, ""},
         }) {
        auto got = parse(c.args);
        EXPECT_EQ(got.kind, c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.bind, c.bind) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace ovrin::service
