#include "wg/device.hpp"

#include <chrono>

#include "wg/uapi.hpp"

namespace ovrin::wg {

const base::Error kClosed = base::Error::sentinel("wg: closed");

namespace {
constexpr size_t kBatch = 64;
constexpr size_t kBufSize = 65536 + kHeadroom + kTailroom + 64;

struct Buffers {
    std::vector<uint8_t> mem;
    std::vector<Packet> pkts;
    explicit Buffers(size_t n) : mem(n * kBufSize), pkts(n) {}
    void reset(size_t off) {
        for (size_t i = 0; i < pkts.size(); ++i) {
            pkts[i] = Packet{};
            pkts[i].buf = mem.data() + i * kBufSize;
            pkts[i].cap = kBufSize;
            pkts[i].off = off;
        }
    }
};
}  // namespace

Device::Device(PacketDevice& tun, std::unique_ptr<Bind> bind, base::Clock wall)
    : tun_(tun), bind_(std::move(bind)), wall_(std::move(wall)) {}

Device::~Device() { close(); }

Now Device::now() const {
    Now n;
    n.mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    base::Time t = wall_();
    n.wall = t.unix * kSecond + t.nanos;
    return n;
}

base::Status Device::openBind(uint16_t port) {
    auto p = bind_->open(port);
    if (!p) return std::unexpected(p.error());
    listenPort_ = *p;
    if (fwmark_) {
        if (auto st = bind_->setMark(fwmark_); !st) return st;
    }
    bindOpen_ = true;
    for (int i = 0; i < bind_->receivers(); ++i) udpThreads_.emplace_back([this, i] { udpLoop(i); });
    return {};
}

void Device::stopBind() {
    if (!bindOpen_) return;
    bindOpen_ = false;
    bind_->close();
    for (auto& t : udpThreads_) t.join();
    udpThreads_.clear();
}

base::Status Device::up() {
    std::lock_guard lk(cfgMu_);
    if (closed_) return std::unexpected(kClosed);
    if (up_) return {};
    if (auto st = openBind(listenPort_); !st) return st;
    up_ = true;
    tunThread_ = std::thread([this] { tunLoop(); });
    timerThread_ = std::thread([this] { timerLoop(); });
    return {};
}

base::Status Device::ipcSet(std::string_view text) {
    auto cfg = parseSet(text);
    if (!cfg) return std::unexpected(cfg.error());
    Actions out;
    {
        std::lock_guard lk(cfgMu_);
        if (closed_) return std::unexpected(kClosed);
        if (cfg->fwmark && *cfg->fwmark != fwmark_) {
            fwmark_ = *cfg->fwmark;
            if (bindOpen_) {
                if (auto st = bind_->setMark(fwmark_); !st) return st;
            }
        }
        if (cfg->listenPort && *cfg->listenPort != listenPort_) {
            if (up_) {
                stopBind();
                if (auto st = openBind(*cfg->listenPort); !st) return st;
            } else {
                listenPort_ = *cfg->listenPort;
            }
        }
        machine_.apply(*cfg, now(), out);
    }
    sendActions(out);
    return {};
}

base::Result<std::string> Device::ipcGet() {
    std::lock_guard lk(cfgMu_);
    if (closed_) return std::unexpected(kClosed);
    return formatGet(machine_.status(), listenPort_, fwmark_);
}

base::Status Device::bindToInterface(int family, uint32_t index, bool blackhole) {
    return bind_->bindToInterface(family, index, blackhole);
}

void Device::close() {
    std::lock_guard lk(cfgMu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    timerCv_.notify_all();
    tun_.close();
    stopBind();
    if (tunThread_.joinable()) tunThread_.join();
    if (timerThread_.joinable()) timerThread_.join();
}

void Device::sendActions(Actions& a) {
    if (a.send.empty()) return;
    std::vector<Packet> pkts(a.send.size());
    for (size_t i = 0; i < a.send.size(); ++i) {
        pkts[i].buf = a.send[i].bytes.data();
        pkts[i].cap = pkts[i].len = a.send[i].bytes.size();
        pkts[i].ep = a.send[i].to;
    }
    (void)bind_->send(pkts);
    a.send.clear();
}

void Device::tunLoop() {
    Buffers b(kBatch);
    std::vector<Packet> out;
    out.reserve(kBatch);
    Actions actions;
    while (!stop_) {
        b.reset(kHeadroom);
        auto n = tun_.read(b.pkts);
        if (!n) {
            if (stop_ || n.error().is(kClosed)) return;
            continue;
        }
        Now t = now();
        out.clear();
        for (size_t i = 0; i < *n; ++i) {
            if (machine_.seal(b.pkts[i], t, actions) == SealResult::Sent) out.push_back(b.pkts[i]);
        }
        if (!out.empty()) (void)bind_->send(out);
        sendActions(actions);
    }
}

void Device::udpLoop(int which) {
    Buffers b(kBatch);
    std::vector<Packet> deliver;
    deliver.reserve(kBatch);
    Actions actions;
    while (!stop_ && bindOpen_) {
        b.reset(0);
        auto n = bind_->receive(which, b.pkts);
        if (!n) {
            if (n.error().is(kClosed)) return;
            continue;
        }
        Now t = now();
        deliver.clear();
        for (size_t i = 0; i < *n; ++i) {
            if (machine_.open(b.pkts[i], t, actions) == OpenResult::Deliver) deliver.push_back(b.pkts[i]);
        }
        if (!deliver.empty()) (void)tun_.write(deliver);
        sendActions(actions);
    }
}

void Device::timerLoop() {
    Actions actions;
    std::unique_lock lk(timerMu_);
    while (!stop_) {
        timerCv_.wait_for(lk, std::chrono::milliseconds(100));
        if (stop_) break;
        machine_.tick(now(), actions);
        sendActions(actions);
    }
}

}  // namespace ovrin::wg
