#include "proxy/pipe.hpp"

#include <condition_variable>
#include <deque>

#include "base/sync.hpp"

namespace ovrin::proxy {

const base::Error kClosedPipe = base::Error::sentinel("io: read/write on closed pipe");

namespace {

// One direction: bytes in flight, whether the writer finished, whether the
// reader went away.
struct Half {
    std::deque<uint8_t> data;
    bool writeClosed = false;
    bool readClosed = false;
};

struct Shared {
    base::Mutex mu;
    std::condition_variable cv;
    Half halves[2] OVRIN_GUARDED_BY(mu);
    size_t capacity;
};

class End final : public net::Conn {
  public:
    End(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
    ~End() override { close(); }

    base::Result<size_t> read(std::span<uint8_t> buf) override {
        base::UniqueLock l(s_->mu);
        Half& in = s_->halves[1 - side_];
        for (;;) {
            if (closed_) return base::fail(kClosedPipe);
            if (interrupted_) return base::fail(base::kCanceled);
            if (!in.data.empty()) break;
            if (in.writeClosed) return base::fail(base::kEndOfStream);
            if (!wait(l, readDeadline_)) return base::fail(net::kIOTimeout);
        }
        size_t n = std::min(buf.size(), in.data.size());
        std::copy_n(in.data.begin(), n, buf.begin());
        in.data.erase(in.data.begin(), in.data.begin() + static_cast<ptrdiff_t>(n));
        s_->cv.notify_all();
        return n;
    }

    base::Status write(std::span<const uint8_t> data) override {
        base::UniqueLock l(s_->mu);
        Half& out = s_->halves[side_];
        while (!data.empty()) {
            if (closed_ || out.writeClosed || out.readClosed) return base::fail(kClosedPipe);
            if (interrupted_) return base::fail(base::kCanceled);
            size_t room = s_->capacity - std::min(s_->capacity, out.data.size());
            if (room == 0) {
                if (!wait(l, writeDeadline_)) return base::fail(net::kIOTimeout);
                continue;
            }
            size_t n = std::min(room, data.size());
            out.data.insert(out.data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
            data = data.subspan(n);
            s_->cv.notify_all();
        }
        return {};
    }

    base::Status closeWrite() override {
        base::Lock l(s_->mu);
        s_->halves[side_].writeClosed = true;
        s_->cv.notify_all();
        return {};
    }

    void close() override {
        base::Lock l(s_->mu);
        if (closed_) return;
        closed_ = true;
        s_->halves[side_].writeClosed = true;
        s_->halves[1 - side_].readClosed = true;
        s_->halves[1 - side_].data.clear();
        s_->cv.notify_all();
    }

    void interrupt() override {
        base::Lock l(s_->mu);
        interrupted_ = true;
        s_->cv.notify_all();
    }
    void setReadDeadline(std::optional<base::SteadyTime> t) override {
        base::Lock l(s_->mu);
        readDeadline_ = t;
        s_->cv.notify_all();
    }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        base::Lock l(s_->mu);
        writeDeadline_ = t;
        s_->cv.notify_all();
    }
    std::optional<base::AddrPort> localAddr() const override { return std::nullopt; }
    std::optional<base::AddrPort> remoteAddr() const override { return std::nullopt; }

  private:
    // False once the deadline has passed.
    bool wait(base::UniqueLock& l, const std::optional<base::SteadyTime>& dl) {
        if (!dl) {
            l.wait(s_->cv);
            return true;
        }
        if (base::SteadyClock::now() >= *dl) return false;
        l.waitUntil(s_->cv, *dl);
        return true;
    }

    std::shared_ptr<Shared> s_;
    int side_;
    bool closed_ OVRIN_GUARDED_BY(s_->mu) = false;
    bool interrupted_ OVRIN_GUARDED_BY(s_->mu) = false;
    std::optional<base::SteadyTime> readDeadline_ OVRIN_GUARDED_BY(s_->mu);
    std::optional<base::SteadyTime> writeDeadline_ OVRIN_GUARDED_BY(s_->mu);
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> streamPair(size_t capacity) {
    auto s = std::make_shared<Shared>();
    s->capacity = capacity;
    return {std::make_unique<End>(s, 0), std::make_unique<End>(s, 1)};
}

}  // namespace ovrin::proxy
