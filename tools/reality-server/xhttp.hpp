// The XHTTP server half: HTTP/2 on the authenticated stream, with the VLESS
// stream of each session carried by one POST ("stream-one"), by a GET and a
// streamed POST ("stream-up"), or by a GET and numbered packet POSTs
// ("packet-up"). A session's requests may come on different connections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "reality-server/server.hpp"
#include "reality-server/vless.hpp"

namespace ovrin::reality::xhttp {

// The configured path with a leading and a trailing "/" and without its query.
std::string normalizePath(std::string_view path);

// Where a request goes, from its method and path (query ignored) under the
// normalised base path. A status other than 200 is the whole answer.
struct Route {
    enum Kind { Reject, StreamOne, Download, Upload, Packet };
    Kind kind = Reject;
    int status = 200;
    std::string allow;  // for 405
    std::string id;     // session id, lower case
    uint64_t seq = 0;   // packet number
};
Route route(std::string_view base, std::string_view method, std::string_view path);

// A session's packets back in sequence order. Packets more than `window`
// ahead of the next expected one are refused, which bounds what is held.
class Reorder {
  public:
    explicit Reorder(uint64_t window) : window_(window) {}
    // The packets that are now in order (possibly none); an error for a
    // number already seen or too far ahead.
    base::Result<std::vector<base::Bytes>> put(uint64_t seq, base::Bytes data);
    size_t held() const { return held_.size(); }

  private:
    uint64_t window_;
    uint64_t next_ = 0;
    std::map<uint64_t, base::Bytes> held_;
};

// Sessions by id. A session is made when a request first names its id and
// is claimed once it has both its download and an upload; an unclaimed one
// expires. Not locked: the owner holds its own mutex.
template <class S>
class Table {
  public:
    Table(base::Duration unclaimedFor, size_t limit) : ttl_(unclaimedFor), limit_(limit) {}

    // The session of `id`, made with `make` when it is new; null when the
    // table is full.
    template <class Make>
    std::shared_ptr<S> open(const std::string& id, base::SteadyTime now, Make make) {
        if (auto it = m_.find(id); it != m_.end()) return it->second.s;
        if (m_.size() >= limit_) return nullptr;
        auto s = make();
        m_.emplace(id, Entry{s, now, false});
        return s;
    }
    void claim(const std::string& id) {
        if (auto it = m_.find(id); it != m_.end()) it->second.claimed = true;
    }
    // Removes `id` if it still names `s`.
    void drop(const std::string& id, const S* s) {
        if (auto it = m_.find(id); it != m_.end() && it->second.s.get() == s) m_.erase(it);
    }
    // Removes and returns the unclaimed sessions older than the limit.
    std::vector<std::shared_ptr<S>> expire(base::SteadyTime now) {
        std::vector<std::shared_ptr<S>> out;
        for (auto it = m_.begin(); it != m_.end();) {
            if (!it->second.claimed && now - it->second.born >= ttl_) {
                out.push_back(std::move(it->second.s));
                it = m_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    size_t size() const { return m_.size(); }

  private:
    struct Entry {
        std::shared_ptr<S> s;
        base::SteadyTime born;
        bool claimed;
    };
    base::Duration ttl_;
    size_t limit_;
    std::map<std::string, Entry> m_;
};

struct Options {
    std::string path = "/";
    vless::Options vless;
    base::Duration unclaimedFor{std::chrono::seconds(30)};
    size_t maxSessions = 4096;
    uint64_t reorderWindow = 64;      // packets
    size_t maxPacket = 1000000;       // bytes in one packet POST
    size_t uploadBuffer = 4 << 20;    // bytes read ahead of the VLESS reader
    size_t downloadBuffer = 1 << 20;  // bytes written ahead of the client
};

// Serves HTTP/2 on each stream it is given; the sessions are shared by every
// stream of this handler.
Handler handler(Options opts);

}  // namespace ovrin::reality::xhttp
