#include "proxy/xhttp/xhttp.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "proxy/reality/client.hpp"
#include "proxy/reality/config.hpp"

namespace ovrin::proxy::xhttp {

namespace {

// Bounds one upload POST from getting a session to its last body byte; the wait for the answer
// falls outside it.
constexpr auto kDialTimeout = std::chrono::seconds(60);

base::Error badStatus(int status) {
    return base::Error("bad status code: " + std::to_string(status));
}

// The headers Chrome sends with a fetch() to its own origin.
std::vector<std::pair<std::string, std::string>> fetchHeaders(const std::string& method,
                                                              const std::string& origin) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"sec-ch-ua-platform", "\"Windows\""},
        {"user-agent", std::string(reality::kChromeUserAgent)},
        {"sec-ch-ua", std::string(reality::kChromeSecChUa)},
        {"sec-ch-ua-mobile", "?0"},
        {"accept", "*/*"},
    };
    if (method == "POST") h.emplace_back("origin", origin);
    h.emplace_back("sec-fetch-site", "same-origin");
    h.emplace_back("sec-fetch-mode", "cors");
    h.emplace_back("sec-fetch-dest", "empty");
    return h;
}

// The upload of packet-up: a bounded pipe that the stream's writer fills and
// a task that cuts it into numbered POSTs, at least 30 ms apart; a second
// task checks their answers in order.
class Uploader {
  public:
    using Taken = std::function<void(const std::shared_ptr<XmuxClient>&)>;
    // The threads start in the body, once the members they use are built. `taken` runs on the
    // poster thread and `ended` on whichever thread hits the first failure, so neither callback
    // may assume the caller's thread.
    Uploader(Transport& t, std::shared_ptr<XmuxClient> client, std::string sessionId,
             base::Context life, Taken taken, std::function<void()> ended)
        : t_(t),
          client_(std::move(client)),
          sid_(std::move(sessionId)),
          life_(std::move(life)),
          taken_(std::move(taken)),
          ended_(std::move(ended)) {
        poster_ = std::thread([this] {
            base::nameThread("xhttp-post");
            post();
        });
        checker_ = std::thread([this] {
            base::nameThread("xhttp-answer");
            check();
        });
    }
    ~Uploader() { stop(); }

    base::Status write(std::span<const uint8_t> data) {
        base::UniqueLock l(mu_);
        while (!data.empty()) {
            for (;;) {
                if (failed_) return base::fail(*failed_);
                if (interrupted_) return base::fail(base::kCanceled);
                if (closed_) return base::fail("xhttp: write after the upload ended");
                if (pipe_.size() < kPipeSize) break;
                if (writeDl_) {
                    if (base::SteadyClock::now() >= *writeDl_) return base::fail(net::kIOTimeout);
                    l.waitUntil(cv_, *writeDl_);
                } else {
                    l.wait(cv_);
                }
            }
            size_t n = std::min(data.size(), kPipeSize - pipe_.size());
            pipe_.insert(pipe_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
            data = data.subspan(n);
            cv_.notify_all();
        }
        return {};
    }
    void close() {
        base::Lock l(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void interrupt() {
        base::Lock l(mu_);
        interrupted_ = true;
        cv_.notify_all();
    }
    void setWriteDeadline(std::optional<base::SteadyTime> t) {
        base::Lock l(mu_);
        writeDl_ = t;
        cv_.notify_all();
    }
    void stop() {
        interrupt();
        if (poster_.joinable()) poster_.join();
        {
            // Answers still to come are not waited for.
            base::Lock l(mu_);
            postsDone_ = true;
            for (auto& s : answers_) s->interrupt();
            cv_.notify_all();
        }
        if (checker_.joinable()) checker_.join();
        base::Lock l(mu_);
        for (auto& s : answers_) s->close();
        answers_.clear();
    }

  private:
    void fail(const base::Error& e) {
        {
            base::Lock l(mu_);
            if (failed_) return;
            failed_ = e;
            cv_.notify_all();
        }
        t_.log(LogLevel::Error, "failed to send upload: " + e.message());
        ended_();
    }

    void post() {
        std::optional<base::SteadyTime> lastStart;
        for (int64_t seq = 0;; ++seq) {
            {
                base::UniqueLock l(mu_);
                while (pipe_.empty() && !closed_ && !interrupted_ && !failed_) l.wait(cv_);
                if (interrupted_ || failed_ || pipe_.empty()) return;
            }
            // What comes in meanwhile goes with this POST.
            auto interval = std::chrono::milliseconds(
                reality::RandBetween(kPostInterval.count(), kPostInterval.count()));
            if (lastStart && life_.waitUntil(*lastStart + interval)) return;
            lastStart = base::SteadyClock::now();
            std::vector<uint8_t> body;
            {
                base::UniqueLock l(mu_);
                if (interrupted_ || failed_) return;
                size_t n = std::min(pipe_.size(), kMaxPostBody);
                if (n == pipe_.size()) {
                    body.swap(pipe_);
                } else {
                    body.assign(pipe_.begin(), pipe_.begin() + static_cast<ptrdiff_t>(n));
                    pipe_.erase(pipe_.begin(), pipe_.begin() + static_cast<ptrdiff_t>(n));
                }
                cv_.notify_all();
            }
            if (t_.pool().retired(*client_)) {
                client_ = t_.pool().getXmuxClient();
                taken_(client_);
            }
            auto [ctx, cancel] = base::Context::withTimeout(life_, kDialTimeout);
            auto s = t_.PostPacket(ctx, *client_, sid_, seq, body);
            cancel();
            if (!s) {
                fail(s.error());
                return;
            }
            base::Lock l(mu_);
            answers_.push_back(std::move(*s));
            cv_.notify_all();
        }
    }

    void check() {
        for (;;) {
            net::Http2Stream* s = nullptr;
            {
                base::UniqueLock l(mu_);
                while (answers_.empty() && !postsDone_) l.wait(cv_);
                if (answers_.empty()) return;
                s = answers_.front().get();
            }
            auto head = s->head();
            std::unique_ptr<net::Http2Stream> done;
            {
                base::Lock l(mu_);
                done = std::move(answers_.front());
                answers_.pop_front();
            }
            if (!head) {
                if (!head.error().is(base::kCanceled)) fail(head.error());
                continue;
            }
            if (head->Status != 200) fail(badStatus(head->Status));
        }
    }

    Transport& t_;
    std::shared_ptr<XmuxClient> client_;  // the poster's
    std::string sid_;
    base::Context life_;
    Taken taken_;
    std::function<void()> ended_;
    base::Mutex mu_;
    std::condition_variable cv_;
    std::vector<uint8_t> pipe_ OVRIN_GUARDED_BY(mu_);
    bool closed_ OVRIN_GUARDED_BY(mu_) = false;
    bool interrupted_ OVRIN_GUARDED_BY(mu_) = false;
    bool postsDone_ OVRIN_GUARDED_BY(mu_) = false;
    std::optional<base::Error> failed_ OVRIN_GUARDED_BY(mu_);
    std::optional<base::SteadyTime> writeDl_ OVRIN_GUARDED_BY(mu_);
    std::deque<std::unique_ptr<net::Http2Stream>> answers_ OVRIN_GUARDED_BY(mu_);
    std::thread poster_, checker_;
};

// The stream as the VLESS outbound sees it: writes go to the upload, reads
// come from the download; closing releases the pooled clients it used.
class SplitConn final : public net::Conn {
  public:
    // `life_` hangs off a fresh context rather than the one given to Dial, so the stream goes on
    // after the dial's context ends.
    SplitConn(Transport& t, std::string downloadUrl, std::string method)
        : t_(t), downloadUrl_(std::move(downloadUrl)), method_(std::move(method)) {
        std::tie(life_, cancelLife_) = base::Context::withCancel(base::Context());
    }
    ~SplitConn() override { close(); }

    void take(const std::shared_ptr<XmuxClient>& c) {
        base::Lock l(clientsMu_);
        ++c->OpenUsage;
        clients_.push_back(c);
    }

    base::Result<size_t> read(std::span<uint8_t> buf) override {
        if (!answered_) {
            auto head = down_->head();
            if (!head) {
                if (!head.error().is(net::kIOTimeout) && !head.error().is(base::kCanceled)) {
                    firstClient()->Closed = true;
                    t_.log(LogLevel::Error, "failed to " + method_ + " " + downloadUrl_ + ": " +
                                                head.error().message());
                }
                return std::unexpected(head.error());
            }
            if (head->Status != 200) {
                t_.log(LogLevel::Error, "unexpected status " + std::to_string(head->Status));
                down_->close();
                return base::fail(base::kEndOfStream);
            }
            answered_ = true;
        }
        return down_->read(buf);
    }
    base::Status write(std::span<const uint8_t> data) override {
        if (uploader_) return uploader_->write(data);
        return upload().write(data);
    }
    using net::Conn::write;
    base::Status closeWrite() override {
        if (uploader_) {
            uploader_->close();
            return {};
        }
        return upload().closeWrite();
    }
    void close() override {
        std::call_once(closed_, [this] {
            cancelLife_();
            if (uploader_) uploader_->stop();
            if (up_) up_->close();
            if (down_) down_->close();
            base::Lock l(clientsMu_);
            for (auto& c : clients_) --c->OpenUsage;
            clients_.clear();
        });
    }
    void interrupt() override {
        cancelLife_();
        if (uploader_) uploader_->interrupt();
        if (up_) up_->interrupt();
        down_->interrupt();
    }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { down_->setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        if (uploader_)
            uploader_->setWriteDeadline(t);
        else
            upload().setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return down_->localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return down_->remoteAddr(); }

    std::unique_ptr<net::Http2Stream> down_, up_;
    std::unique_ptr<Uploader> uploader_;
    base::Context life_;

  private:
    net::Http2Stream& upload() { return up_ ? *up_ : *down_; }
    std::shared_ptr<XmuxClient> firstClient() {
        base::Lock l(clientsMu_);
        return clients_.front();
    }

    Transport& t_;
    std::string downloadUrl_, method_;
    base::CancelFn cancelLife_;
    bool answered_ = false;  // the reader's own
    std::once_flag closed_;
    base::Mutex clientsMu_;
    std::vector<std::shared_ptr<XmuxClient>> clients_ OVRIN_GUARDED_BY(clientsMu_);
};

}  // namespace

Transport::Transport(Config config, std::string host, std::shared_ptr<XmuxManager> pool, LogFn log)
    : config_(std::move(config)),
      host_(std::move(host)),
      pool_(std::move(pool)),
      log_(std::move(log)) {}

// `seq` is -1 for requests that carry no sequence number.
net::HttpRequest Transport::request(const std::string& method, const std::string& sessionId,
                                    int64_t seq) const {
    net::HttpRequest r;
    r.Method = method;
    r.Authority = host_;
    r.Path = requestPath(config_, sessionId, seq);
    r.Header = fetchHeaders(method, "https://" + host_);
    // The upper bound is not drawn, so the padding is 100 to 999 characters long.
    auto padding = static_cast<size_t>(reality::RandBetween(100, 1000));
    r.Header.emplace_back("referer", paddedReferer(host_, config_, padding));
    r.Header.emplace_back("accept-encoding", "gzip, deflate, br, zstd");
    r.Header.emplace_back("accept-language", "en-US,en;q=0.9");
    r.Header.emplace_back("priority", "u=1, i");
    return r;
}

base::Result<std::unique_ptr<net::Http2Stream>> Transport::OpenStream(const base::Context& ctx,
                                                                      XmuxClient& client,
                                                                      const std::string& sessionId,
                                                                      bool withBody,
                                                                      bool isUpload) {
    auto req = request(withBody ? "POST" : "GET", sessionId, -1);
    if (withBody) req.Header.emplace_back("content-type", "application/grpc");
    // Counted before the session is asked for, so a failed attempt uses up a request too.
    --client.LeftRequests;
    auto fail = [&](const base::Error& e) {
        // Only a failed download retires the client; a failed upload request leaves it in the
        // pool.
        if (!isUpload) client.Closed = true;
        log(LogLevel::Error, "failed to " + req.Method + " " + url(req.Path) + ": " + e.message());
        return base::fail(e);
    };
    auto session = client.session(ctx);
    if (!session) return fail(session.error());
    auto s = (*session)->open(req, withBody);
    if (!s) return fail(s.error());
    return s;
}

// Leaves logging and the client's state to the caller, unlike OpenStream.
base::Result<std::unique_ptr<net::Http2Stream>> Transport::PostPacket(
    const base::Context& ctx, XmuxClient& client, const std::string& sessionId, int64_t seq,
    std::span<const uint8_t> data) {
    auto req = request("POST", sessionId, seq);
    req.Header.emplace_back("content-length", std::to_string(data.size()));
    --client.LeftRequests;
    auto session = client.session(ctx);
    if (!session) return std::unexpected(session.error());
    auto s = (*session)->open(req, true);
    if (!s) return std::unexpected(s.error());
    // write() can block on the peer's flow control; when the context ends, this interrupts the
    // stream and so releases it.
    auto reg = ctx.onDone([&s] { (*s)->interrupt(); });
    if (auto st = (*s)->write(data); !st) {
        // Answered before its body was in: the answer says why.
        if (auto head = (*s)->answered(); head && head->Status != 200)
            return base::fail(badStatus(head->Status));
        return std::unexpected(st.error());
    }
    (void)(*s)->closeWrite();
    return s;
}

// Failing returns drop `conn`, whose destructor closes what was opened and gives back the client's
// use.
base::Result<net::ConnPtr> Transport::Dial(const base::Context& ctx,
                                           const std::string& destination) {
    std::string mode = dialMode(config_);
    // The session id is what ties separate download and upload requests together; a single request
    // needs none.
    std::string sid = mode == "stream-one" ? std::string() : newSessionId();
    log(LogLevel::Info, "XHTTP is dialing to " + destination + ", mode " + mode +
                            ", HTTP version 2, host " + host_);
    auto client = pool_->getXmuxClient();
    bool one = mode == "stream-one";
    auto conn =
        std::make_unique<SplitConn>(*this, url(requestPath(config_, sid)), one ? "POST" : "GET");
    conn->take(client);
    auto down = OpenStream(ctx, *client, sid, one, false);
    if (!down) return std::unexpected(down.error());
    conn->down_ = std::move(*down);
    if (mode == "stream-up") {
        auto up = OpenStream(ctx, *client, sid, true, true);
        if (!up) return std::unexpected(up.error());
        conn->up_ = std::move(*up);
    } else if (mode == "packet-up") {
        // The callbacks hold a plain pointer, which stays good when the unique_ptr is returned
        // because the object itself does not move. `down_` is set before the Uploader starts its
        // threads, since a failure may use it right away.
        SplitConn* c = conn.get();
        conn->uploader_ = std::make_unique<Uploader>(
            *this, client, sid, conn->life_,
            [c](const std::shared_ptr<XmuxClient>& next) { c->take(next); },
            [c] { c->down_->interrupt(); });
    }
    return conn;
}

}  // namespace ovrin::proxy::xhttp
