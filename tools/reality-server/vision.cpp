#include "reality-server/vision.hpp"

#include <algorithm>
#include <string>

#include "base/bytes.hpp"
namespace ovrin::reality::vless {

namespace {

using base::appendBe16;
using base::be16;
using base::Bytes;

// Content plus padding of one block stays within this; writes this long or
// longer are cut into several blocks.
constexpr size_t kMaxBlock = 8171;
constexpr size_t kCut = 4096;
// The padding parameters ("testseed"): short content is padded up to
// kLongMin plus up to kLongRandom, longer content by up to kShortRandom.
constexpr uint32_t kLongMin = 900, kLongRandom = 500, kShortRandom = 256;

bool startsAppData(std::span<const uint8_t> b) {
    return b.size() >= 3 && b[0] == 0x17 && b[1] == 3 && b[2] == 3;
}

uint32_t below(uint32_t n) {
    uint32_t r;
    base::randomFill(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    return r % n;
}

// Where a long write is cut: at the last record start from 21 to kMaxBlock
// bytes in, so blocks tend to hold whole records, else at kCut.
size_t cutAt(std::span<const uint8_t> b) {
    for (size_t i = std::min(kMaxBlock, b.size() - 3); i >= 21; --i)
        if (startsAppData(b.subspan(i))) return i;
    return kCut;
}

}  // namespace

void Filter::inspect(std::span<const uint8_t> b) {
    std::lock_guard lk(mu_);
    if (left_ <= 0 || b.empty()) return;
    --left_;
    if (b.size() > 5 && b[0] == 0x16 && b[1] == 3 && b[2] == 3 && b[5] == 2) {
        helloLeft_ = be16(&b[3]) + 5;
        tls_ = tls12_ = true;
        if (b.size() >= 79 && helloLeft_ >= 79) {
            size_t at = 44 + size_t{b[43]};
            if (at + 2 <= b.size()) cipher_ = be16(&b[at]);
        }
    } else if (b.size() > 5 && b[0] == 0x16 && b[1] == 3 && b[5] == 1) {
        tls_ = true;
    }
    if (helloLeft_ <= 0) return;
    // The ServerHello's supported_versions extension naming TLS 1.3.
    static constexpr uint8_t kTls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    auto part = b.first(std::min(static_cast<size_t>(helloLeft_), b.size()));
    helloLeft_ -= static_cast<long>(part.size());
    if (std::search(part.begin(), part.end(), std::begin(kTls13), std::end(kTls13)) != part.end()) {
        // CCM_8's short tag and suites we do not know stay in the outer TLS.
        direct_ = cipher_ >= 0x1301 && cipher_ <= 0x1304;
        left_ = 0;
    } else if (helloLeft_ <= 0) {
        left_ = 0;  // TLS 1.2: nothing more to learn
    }
}

Filter::Findings Filter::findings() const {
    std::lock_guard lk(mu_);
    return {left_, tls_, tls12_, direct_};
}

bool completeRecords(std::span<const uint8_t> d) {
    if (d.empty()) return false;
    while (!d.empty()) {
        if (d.size() < 5 || !startsAppData(d)) return false;
        size_t n = 5 + size_t{be16(&d[3])};
        if (d.size() < n) return false;
        d = d.subspan(n);
    }
    return true;
}

void Padder::block(std::span<const uint8_t> content, Command cmd, Bytes& out) {
    // Always the long padding: what padding hides is the handshake's sizes.
    size_t c = content.size();
    size_t p = c < kLongMin ? below(kLongRandom) + kLongMin - c : below(kShortRandom);
    p = std::min(p, kMaxBlock - std::min(c, kMaxBlock));
    if (first_) {
        out.insert(out.end(), user_.begin(), user_.end());
        first_ = false;
    }
    out.push_back(static_cast<uint8_t>(cmd));
    appendBe16(out, uint16_t(c));
    appendBe16(out, uint16_t(p));
    out.insert(out.end(), content.begin(), content.end());
    out.resize(out.size() + p, 0);
}

void Padder::encode(std::span<const uint8_t> data, Bytes& out) {
    if (data.empty()) return block({}, Command::Continue, out);
    filter_.inspect(data);
    const auto f = filter_.findings();
    const bool complete = completeRecords(data);
    const Command end = f.directAllowed ? Command::Direct : Command::End;
    bool ending = false;
    while (!data.empty()) {
        auto piece = data.first(data.size() >= kMaxBlock ? cutAt(data) : data.size());
        data = data.subspan(piece.size());
        if (!ending && f.tls && complete && startsAppData(piece)) {
            // The first inner application data: the handshake is over, and
            // padding ends with the last block of this write.
            ending = true;
            padding_ = false;
            direct_ = f.directAllowed;
        } else if (!ending && !f.tls12OrAbove && f.left <= 1) {
            // Not TLS: padding ends here, the rest of the write goes as it is.
            padding_ = false;
            block(piece, Command::End, out);
            out.insert(out.end(), data.begin(), data.end());
            return;
        }
        block(piece, ending && data.empty() ? end : Command::Continue, out);
    }
}

base::Status Unpadder::decode(std::span<const uint8_t> in, Bytes& out) {
    size_t i = 0;
    // Moves past blocks parts that are used up, which may need no input.
    auto settle = [&] {
        if (state_ == State::Content && left_ == 0) {
            state_ = State::Padding;
            left_ = be16(&head_[3]);
        }
        if (state_ != State::Padding || left_ != 0) return;
        if (head_[0] == static_cast<uint8_t>(Command::Continue)) {
            state_ = State::Header;
            return;
        }
        state_ = State::Done;
        direct_ = head_[0] == static_cast<uint8_t>(Command::Direct);
    };
    while (i < in.size()) {
        switch (state_) {
            case State::Id:
                if (in[i] != user_[matched_]) {
                    // Not padded: what looked like the id is content after all.
                    out.insert(out.end(), user_.begin(),
                               user_.begin() + static_cast<long>(matched_));
                    state_ = State::Done;
                    break;
                }
                ++i;
                if (++matched_ == user_.size()) state_ = State::Header;
                break;
            case State::Header:
                head_[headLen_++] = in[i++];
                if (head_[0] > static_cast<uint8_t>(Command::Direct))
                    return base::fail("vision: unknown command " + std::to_string(head_[0]));
                if (headLen_ == head_.size()) {
                    headLen_ = 0;
                    state_ = State::Content;
                    left_ = be16(&head_[1]);
                    settle();
                }
                break;
            case State::Content: {
                size_t n = std::min(left_, in.size() - i);
                out.insert(out.end(), in.begin() + static_cast<long>(i),
                           in.begin() + static_cast<long>(i + n));
                i += n;
                left_ -= n;
                settle();
                break;
            }
            case State::Padding: {
                size_t n = std::min(left_, in.size() - i);
                i += n;
                left_ -= n;
                settle();
                break;
            }
            case State::Done:
                out.insert(out.end(), in.begin() + static_cast<long>(i), in.end());
                return {};
        }
    }
    return {};
}

}  // namespace ovrin::reality::vless
