// Reading and writing the length-prefixed vectors of the TLS wire format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ovrin::tls {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

class Writer {
  public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
    }
    void u24(uint32_t v) {
        out_.push_back(static_cast<uint8_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void bytes(View b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Opens a vector whose length prefix of `width` bytes is filled in by end().
    size_t begin(int width) {
        size_t at = out_.size();
        out_.insert(out_.end(), static_cast<size_t>(width), 0);
        widths_.push_back(width);
        return at;
    }
    void end(size_t at) {
        int width = widths_.back();
        widths_.pop_back();
        size_t n = out_.size() - at - static_cast<size_t>(width);
        for (int i = width - 1; i >= 0; --i, n >>= 8)
            out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
    }
    size_t size() const { return out_.size(); }

  private:
    Bytes& out_;
    std::vector<int> widths_;
};

// A cursor over received bytes; any short read sets the failed flag and
// yields zeros, so parsers check ok() once at the end of a structure.
class Reader {
  public:
    explicit Reader(View b) : b_(b) {}
    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u24() { return static_cast<uint32_t>(take(3)); }
    View bytes(size_t n) {
        if (n > b_.size() - pos_) {
            bad_ = true;
            pos_ = b_.size();
            return {};
        }
        View v = b_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    // A vector with a length prefix of `width` bytes.
    View vec(int width) { return bytes(take(width)); }
    bool empty() const { return pos_ == b_.size(); }
    bool ok() const { return !bad_; }
    // True when everything was read and nothing was short.
    bool done() const { return !bad_ && pos_ == b_.size(); }
    size_t pos() const { return pos_; }

  private:
    uint64_t take(int width) {
        if (static_cast<size_t>(width) > b_.size() - pos_) {
            bad_ = true;
            pos_ = b_.size();
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | b_[pos_++];
        return v;
    }
    View b_;
    size_t pos_ = 0;
    bool bad_ = false;
};

}  // namespace ovrin::tls
