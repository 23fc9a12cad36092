// The device's packet view of the adapter's data path (tun/path.hpp): MTU-sized
// packets in, runs of segments joined on the way out, one reader per queue.
// Only descriptors are copied between the two packet forms, never bytes.
#pragma once

#include <algorithm>
#include <array>

#include "tun/path.hpp"
#include "wg/device.hpp"

namespace ovrin::wg {

class TunPort : public PacketDevice {
  public:
    explicit TunPort(tun::DataPath& path) : path_(path) {}

    size_t queues() const override { return path_.queues(); }
    int mtu() const override { return path_.mtu(); }
    void close() override { path_.close(); }

    base::Result<size_t> read(size_t q, std::span<Packet> pkts) override {
        std::array<tun::Packet, kChunk> io;
        size_t n = std::min(pkts.size(), io.size());
        for (size_t i = 0; i < n; ++i) {
            Packet& p = pkts[i];
            // Sealing in place needs the tail room after the content.
            size_t cap = p.cap > kTailroom ? p.cap - kTailroom : 0;
            io[i] = {p.buf, cap, p.off, 0, {}};
        }
        auto got = path_.read(q, {io.data(), n}, tun::Large::Split);
        if (!got) return std::unexpected(got.error().is(tun::kClosed) ? kClosed : got.error());
        for (size_t i = 0; i < *got; ++i) pkts[i].len = io[i].len;
        return *got;
    }

    base::Status write(size_t q, std::span<Packet> pkts) override {
        std::array<tun::Packet, kChunk> io;
        for (size_t at = 0; at < pkts.size(); at += kChunk) {
            size_t n = std::min(pkts.size() - at, kChunk);
            for (size_t i = 0; i < n; ++i) {
                const Packet& p = pkts[at + i];
                io[i] = {p.buf, p.cap, p.off, p.len, {}};
            }
            auto st = path_.write(q, {io.data(), n});
            if (!st) return std::unexpected(st.error().is(tun::kClosed) ? kClosed : st.error());
        }
        return {};
    }

  private:
    // Runs of joined segments never span more than this many packets anyway.
    static constexpr size_t kChunk = 64;
    tun::DataPath& path_;
};

}  // namespace ovrin::wg
