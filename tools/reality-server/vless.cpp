#include "reality-server/vless.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/bytes.hpp"
#include "reality-server/tls13.hpp"

namespace ovrin::reality::vless {

namespace {

using base::be16;
using base::Bytes;

// Port, address type and address at in[at]; advances at. nullopt: incomplete.
base::Result<std::optional<HostPort>> readAddress(std::span<const uint8_t> in, size_t& at) {
    // `at` moves only on success, so after nullopt a caller can try again from the same place with
    // more input. Example for type 2: the bytes 01 bb 02 03 and the letters a.b give port 443 and
    // host a.b, and `at` moves on by 7.
    if (in.size() < at + 3) return std::nullopt;
    HostPort hp;
    hp.port = be16(&in[at]);
    uint8_t type = in[at + 2];
    size_t p = at + 3;
    if (type == 1) {
        if (in.size() < p + 4) return std::nullopt;
        hp.host = base::Addr::v4({in[p], in[p + 1], in[p + 2], in[p + 3]}).toString();
        p += 4;
    } else if (type == 3) {
        if (in.size() < p + 16) return std::nullopt;
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &in[p], 16);
        hp.host = base::Addr::v6(b).toString();
        p += 16;
    } else if (type == 2) {
        if (in.size() < p + 1) return std::nullopt;
        size_t n = in[p];
        if (n == 0) return base::fail("vless: empty domain");
        if (in.size() < p + 1 + n) return std::nullopt;
        hp.host.assign(reinterpret_cast<const char*>(&in[p + 1]), n);
        p += 1 + n;
    } else {
        return base::fail("vless: unknown address type " + std::to_string(type));
    }
    at = p;
    return hp;
}

void writeAddress(Bytes& out, const base::AddrPort& a) {
    out.push_back(static_cast<uint8_t>(a.port() >> 8));
    out.push_back(static_cast<uint8_t>(a.port()));
    // An IPv4-mapped IPv6 address goes out as type 1 with four bytes, not as type 3 with sixteen.
    base::Addr ip = a.addr().unmap();
    if (ip.is4()) {
        out.push_back(1);
        for (uint8_t x : ip.as4()) out.push_back(x);
    } else {
        out.push_back(3);
        for (uint8_t x : ip.as16()) out.push_back(x);
    }
}

// The Flow string of an addons message (fields other than 1 are skipped).
base::Result<std::string> addonsFlow(std::span<const uint8_t> m) {
    std::string flow;
    size_t i = 0;
    // Reads a protobuf varint: seven bits a byte, lowest group first, a set top bit meaning that
    // more follow. False when the input ends inside it or ten bytes pass without a last one. The
    // bytes ac 02 give 44 + (2 << 7) = 300.
    auto var = [&](uint64_t& v) {
        v = 0;
        for (int s = 0; s < 64 && i < m.size(); s += 7) {
            uint8_t b = m[i++];
            v |= uint64_t(b & 0x7f) << s;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (i < m.size()) {
        uint64_t key, len;
        if (!var(key)) return base::fail("vless: malformed addons");
        // The low three bits of a key are the wire type, the rest the field number. A varint field
        // has no length, so its value is read into `len` and dropped.
        if ((key & 7) == 0) {
            if (!var(len)) return base::fail("vless: malformed addons");
            continue;
        }
        // The order matters: var sets `len` and moves `i` before the last test uses both.
        // Comparing with what remains, rather than adding to `i`, cannot overflow. Key 0a is field
        // 1 of type 2, so 0a 10 announces a flow of 16 bytes; if field 1 comes twice, the last one
        // stands.
        if ((key & 7) != 2 || !var(len) || len > m.size() - i)
            return base::fail("vless: malformed addons");
        if ((key >> 3) == 1) flow.assign(reinterpret_cast<const char*>(&m[i]), len);
        i += len;
    }
    return flow;
}

}  // namespace

std::optional<Id> parseId(std::string_view t) {
    std::string hex;
    for (char c : t)
        if (c != '-') hex.push_back(c);
    auto b = base::hexDecode(hex);
    // 36 characters that leave 16 decoded bytes mean 32 hex digits and four hyphens; where the
    // hyphens stand is not checked.
    if (t.size() != 36 || !b || b->size() != 16) return std::nullopt;
    Id id;
    std::copy(b->begin(), b->end(), id.begin());
    return id;
}

// Starts from the first byte on each call, so the caller keeps the whole input until a request
// comes back. With no addons the command is byte 18; an IPv4 target adds 2 + 1 + 4 bytes, so the
// header takes 26.
base::Result<std::optional<std::pair<Request, size_t>>> parseRequest(std::span<const uint8_t> in) {
    if (in.empty()) return std::nullopt;
    if (in[0] != 0) return base::fail("vless: unsupported version " + std::to_string(in[0]));
    if (in.size() < 18) return std::nullopt;
    Request r;
    std::memcpy(r.user.data(), &in[1], 16);
    size_t m = in[17];
    // Covers the addons and the command byte after them, so both can be read without another
    // check.
    if (in.size() < 18 + m + 1) return std::nullopt;
    auto flow = addonsFlow(in.subspan(18, m));
    if (!flow) return std::unexpected(flow.error());
    r.flow = *flow;
    size_t at = 18 + m;
    r.command = in[at++];
    // Command 3 has no address here: each frame names its own target, and the header ends with the
    // command byte.
    if (r.command == 3) return std::pair{r, at};
    if (r.command != 1 && r.command != 2)
        return base::fail("vless: unknown command " + std::to_string(r.command));
    auto a = readAddress(in, at);
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::nullopt;
    r.host = (*a)->host;
    r.port = (*a)->port;
    return std::pair{r, at};
}

// A frame is a two-byte metadata length, the metadata, and optional data with its own two-byte
// length. The metadata holds the status at byte 2, the options at byte 3 and, when longer than 4
// bytes, the network and an address.
base::Result<std::optional<std::pair<Frame, size_t>>> parseFrame(std::span<const uint8_t> in) {
    if (in.size() < 2) return std::nullopt;
    size_t ml = be16(&in[0]);
    if (in.size() < 2 + ml) return std::nullopt;
    if (ml < 4) return base::fail("xudp: short metadata");
    auto meta = in.subspan(2, ml);
    Frame f;
    f.status = meta[2];
    uint8_t option = meta[3];
    if (ml > 4) {
        if (meta[4] != 2) return base::fail("xudp: not UDP");
        size_t at = 5;
        auto a = readAddress(meta, at);
        // The metadata is complete at this point, so an address cut short is an error here and not
        // a reason to wait.
        if (!a || !*a) return base::fail("xudp: malformed address");
        f.address = **a;
        // With an IPv4 address `at` is 5 + 7 = 12, so the id is taken from metadata of 20 bytes or
        // more.
        if (meta.size() >= at + 8) {
            std::memcpy(f.globalId.data(), &meta[at], 8);
            f.hasGlobalId = true;
        }
    }
    size_t n = 2 + ml;
    if (option & 1) {
        // Nothing counts as used until the data is whole; the next call parses the metadata again.
        if (in.size() < n + 2) return std::nullopt;
        size_t dl = be16(&in[n]);
        if (in.size() < n + 2 + dl) return std::nullopt;
        f.data.emplace(in.begin() + static_cast<long>(n + 2),
                       in.begin() + static_cast<long>(n + 2 + dl));
        n += 2 + dl;
    }
    return std::pair{std::move(f), n};
}

Bytes answerFrame(const base::AddrPort& from, std::span<const uint8_t> data) {
    // Status 2, option bit 1 for data that follows, network 2 for UDP: the layout parseFrame
    // reads. With an IPv4 source the metadata is 12 bytes and the frame 16 plus the data.
    Bytes meta{0, 0, 2, 1, 2};
    writeAddress(meta, from);
    Bytes out{static_cast<uint8_t>(meta.size() >> 8), static_cast<uint8_t>(meta.size())};
    out.insert(out.end(), meta.begin(), meta.end());
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

namespace {

// One client stream after its request header.
class Stream {
  public:
    // `tls_` is null when `c` is another kind of connection. That holds because the raw connection
    // is used only with Vision, which the handler admits only on a TlsServerConn. The options,
    // context and connection are kept by reference and must outlive the stream.
    Stream(const Options& o, const base::Context& ctx, net::Conn& c, Request r, Bytes first)
        : o_(o),
          ctx_(ctx),
          c_(c),
          tls_(dynamic_cast<TlsServerConn*>(&c)),
          r_(std::move(r)),
          vision_(r_.flow == "xtls-rprx-vision"),
          first_(std::move(first)),
          padder_(r_.user, filter_),
          unpadder_(r_.user) {}

    // The next bytes from the client, unpadded, valid until the next call;
    // an error at its end.
    base::Result<std::span<const uint8_t>> readClient() {
        // Loops because a read may carry nothing but padding or part of a block header, which
        // leaves no content to return.
        for (;;) {
            std::span<const uint8_t> in;
            if (!first_.empty()) {
                in = rbuf_ = std::move(first_);
                // A moved-from vector has no promised content; clearing it makes sure the next
                // call reads from the connection.
                first_.clear();
            } else {
                rbuf_.resize(32768);
                net::Conn& from = inRaw_ ? tls_->raw() : c_;
                auto n = from.read(rbuf_);
                if (!n) return std::unexpected(n.error());
                in = std::span(rbuf_).first(*n);
            }
            if (!vision_ || unpadder_.done()) return in;
            unpadded_.clear();
            if (auto st = unpadder_.decode(in, unpadded_); !st) {
                log(st.error().message());
                return std::unexpected(st.error());
            }
            filter_.inspect(unpadded_);
            // Reached once at most: a direct command also ends the padding, so later calls return
            // above, before the decoder.
            if (unpadder_.direct()) {
                // What the TLS layer still holds came before the raw bytes.
                Bytes rest = tls_->takeBuffered();
                unpadded_.insert(unpadded_.end(), rest.begin(), rest.end());
                inRaw_ = true;
                log("direct copy from the client");
            }
            if (!unpadded_.empty()) return std::span<const uint8_t>(unpadded_);
        }
    }

    // Sends to the client, the response header first.
    base::Status writeClient(std::span<const uint8_t> data) {
        if (outRaw_) return tls_->raw().write(data);
        if (padder_.direct()) {
            // The write before carried the direct command: the client reads
            // the raw connection from here on.
            outRaw_ = true;
            log("direct copy to the client");
            return tls_->raw().write(data);
        }
        // Once the header is out and padding is over, data goes out without a copy through
        // `wbuf_`.
        if (headerSent_ && !(vision_ && padder_.padding())) return c_.write(data);
        wbuf_.clear();
        if (!headerSent_) {
            // The response header stands before the first padding block and is not padded itself.
            // An empty first write with Vision becomes 2 header bytes, 16 of user id, 5 of block
            // header and 900 to 1399 of padding.
            wbuf_ = {0, 0};
            headerSent_ = true;
        }
        if (vision_ && padder_.padding())
            padder_.encode(data, wbuf_);
        else
            wbuf_.insert(wbuf_.end(), data.begin(), data.end());
        return c_.write(wbuf_);
    }
    base::Status closeClient() { return outRaw_ ? tls_->raw().closeWrite() : c_.closeWrite(); }

    void serveTcp() {
        // The policy sees the host as the client sent it, before any dialing.
        if (!o_.policy.allows(r_.host, r_.port)) return log("refused " + r_.host);
        auto out = o_.dialer.dial(ctx_, r_.host, r_.port);
        if (!out) return log("dial " + r_.host + ": " + out.error().message());
        auto reg = net::interruptOnDone(ctx_, **out);
        net::Conn& t = **out;
        // This thread carries client to target while the caller's carries target to client. When
        // the client ends, only the target's write side is closed, so the rest of the answer can
        // still arrive.
        std::thread up([&] {
            for (;;) {
                auto b = readClient();
                if (!b) break;
                if (!t.write(*b)) break;
            }
            (void)t.closeWrite();
        });
        // The header goes out at once, with the first padding when Vision pads.
        (void)writeClient({});
        // 64 KiB reads: four full records per write to the client, a quarter
        // of the system calls of record-sized reads.
        std::vector<uint8_t> buf(64 << 10);
        for (;;) {
            auto n = t.read(buf);
            if (!n) break;
            if (!writeClient(std::span(buf.data(), *n))) break;
        }
        (void)closeClient();
        // The thread uses `t` and this object by reference, so it must end before either goes
        // away.
        up.join();
        t.close();
    }

    // Command 2 (length-prefixed) or 3 (XUDP): one socket per stream.
    void serveUdp(bool mux) {
        // One IPv6 socket serves both families: with IPV6_V6ONLY off, IPv4 peers appear as mapped
        // addresses.
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        std::atomic<bool> done{false};
        std::mutex wmu;
        (void)writeClient({});
        std::thread down([&] {
            uint8_t buf[65535];
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                // The 100 ms timeout lets the thread notice `done` when no datagram comes.
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Empty datagrams are dropped, and so are those above 8190 bytes, which with the
                // two length bytes would pass 8192.
                if (n <= 0 || n + 2 > 8192) continue;
                std::array<uint8_t, 16> a;
                std::memcpy(a.data(), &from.sin6_addr, 16);
                base::AddrPort src(base::Addr::v6(a).unmap(), ntohs(from.sin6_port));
                Bytes out;
                if (mux) {
                    out = answerFrame(src, std::span(buf, static_cast<size_t>(n)));
                } else {
                    out = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
                    out.insert(out.end(), buf, buf + n);
                }
                std::lock_guard lk(wmu);
                if (!writeClient(out)) break;
            }
        });
        // The host must parse as an address; a domain name is refused here, not resolved. The
        // policy is asked for each datagram, since frames can name different targets.
        auto send = [&](const HostPort& to, std::span<const uint8_t> d) {
            auto ip = base::Addr::parse(to.host);
            if (!ip || !o_.policy.allows(to.host, to.port)) return log("refused " + to.host);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(to.port);
            std::memcpy(&sa.sin6_addr, ip->as16().data(), 16);
            (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        };
        Bytes in;
        // Where data without an address of its own goes. With command 2 it stays the request's
        // target; with command 3 a frame of status 1 sets it.
        HostPort dest{r_.host, r_.port};
        bool ended = false;
        while (!ended) {
            auto b = readClient();
            if (!b) break;
            in.insert(in.end(), b->begin(), b->end());
            size_t at = 0;
            for (;;) {
                auto rest = std::span(in).subspan(at);
                if (mux) {
                    auto f = parseFrame(rest);
                    if (!f) {
                        ended = true;
                        break;
                    }
                    if (!*f) break;
                    // Counted before the status is looked at, so a frame that is skipped below is
                    // still used up.
                    at += (*f)->second;
                    Frame& fr = (*f)->first;
                    if (fr.status == 3) {
                        ended = true;
                        break;
                    }
                    if (fr.status == 1 && !fr.address) {
                        ended = true;
                        break;
                    }
                    if (fr.status == 1) dest = *fr.address;
                    if (fr.status == 4 || !fr.data) continue;
                    // An address in a later frame holds for that datagram alone and leaves `dest`
                    // as it was.
                    send(fr.address ? *fr.address : dest, *fr.data);
                } else {
                    // A datagram may be split over reads: 00 03 and one byte of data wait in `in`
                    // until the other two come.
                    if (rest.size() < 2) break;
                    size_t l = be16(rest.data());
                    if (rest.size() < 2 + l) break;
                    send(dest, rest.subspan(2, l));
                    at += 2 + l;
                }
            }
            // Drops what was used in one go after the loop; a partial frame or datagram moves to
            // the front for the next read.
            in.erase(in.begin(), in.begin() + static_cast<long>(at));
        }
        // The socket is closed only after the thread has ended, so it cannot poll a descriptor
        // that is closed or already reused.
        done = true;
        down.join();
        ::close(fd);
    }

  private:
    // Called from both threads of a stream, so the log function must stand concurrent calls.
    void log(const std::string& s) {
        if (o_.log) o_.log("vless: " + s);
    }

    const Options& o_;
    const base::Context& ctx_;
    net::Conn& c_;
    TlsServerConn* tls_;
    Request r_;
    const bool vision_;
    Bytes first_;  // read with the request header
    Filter filter_;
    Padder padder_;      // the writer's
    Unpadder unpadder_;  // the reader's
    // The first two belong to the reading side, `wbuf_` to the writing side, so none needs a lock.
    Bytes rbuf_, unpadded_, wbuf_;
    bool inRaw_ = false, outRaw_ = false, headerSent_ = false;
};

}  // namespace

namespace {

// The users file as last read; read again when its size, time or inode differ.
class UsersFile {
  public:
    explicit UsersFile(std::string path) : path_(std::move(path)) {}
    bool contains(const Id& id, const std::function<void(const std::string&)>& log) {
        std::lock_guard lk(mu_);
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            ids_.clear();
            seen_ = {};
            return false;
        }
        const Seen now{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        if (now != seen_) {
            seen_ = now;
            ids_.clear();
            std::ifstream f(path_);
            for (std::string line; std::getline(f, line);) {
                if (line.empty()) continue;
                if (auto u = parseId(line)) ids_.push_back(*u);
                else if (log) log("vless: users file: skipped a line that is no user id");
            }
        }
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }

  private:
    struct Seen {
        ino_t ino = 0;
        off_t size = -1;
        time_t sec = 0;
        long nsec = 0;
        bool operator==(const Seen&) const = default;
    };
    std::string path_;
    std::mutex mu_;
    Seen seen_;
    std::vector<Id> ids_;
};

}  // namespace

Handler handler(Options opts) {
    auto o = std::make_shared<Options>(std::move(opts));
    auto file = o->usersFile.empty() ? nullptr : std::make_shared<UsersFile>(o->usersFile);
    return [o, file](const base::Context& ctx, net::Conn& c, const Session&) {
        Bytes in;
        uint8_t buf[4096];
        std::optional<std::pair<Request, size_t>> req;
        while (!req) {
            auto n = c.read(buf);
            if (!n) return;
            in.insert(in.end(), buf, buf + *n);
            auto r = parseRequest(in);
            if (!r) {
                if (o->log) o->log("vless: " + r.error().message());
                return;
            }
            req = *r;
            if (!req && in.size() > 512) return;
        }
        if (std::find(o->users.begin(), o->users.end(), req->first.user) == o->users.end() &&
            !(file && file->contains(req->first.user, o->log))) {
            if (o->log) o->log("vless: unknown user");
            return;
        }
        const std::string& flow = req->first.flow;
        if (!flow.empty() && flow != "xtls-rprx-vision") {
            if (o->log) o->log("vless: unsupported flow " + flow);
            return;
        }
        // Vision's direct copy needs the TLS connection itself (not XHTTP).
        if (flow == "xtls-rprx-vision" && !dynamic_cast<TlsServerConn*>(&c)) {
            if (o->log) o->log("vless: vision needs the TLS connection");
            return;
        }
        Stream s(*o, ctx, c, req->first,
                 Bytes(in.begin() + static_cast<long>(req->second), in.end()));
        switch (req->first.command) {
            case 1:
                s.serveTcp();
                break;
            case 2:
                s.serveUdp(false);
                break;
            case 3:
                s.serveUdp(true);
                break;
        }
    };
}

}  // namespace ovrin::reality::vless
