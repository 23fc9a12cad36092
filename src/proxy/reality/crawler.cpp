// After a real certificate the client behaves like the browser it imitates:
// it fetches pages of the site over the same TLS session (HTTP/2), follows
// the links it finds, and then the connection ends on its own.
#include <brotli/decode.h>
#include <re2/re2.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/sync.hpp"
#include "net/http.hpp"
#include "proxy/reality/client.hpp"

namespace ovrin::proxy::reality {

namespace {

constexpr size_t kBodyLimit = 4 << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// What links from the sites' pages may fill: paths per server name, server
// names, bytes per path. Past them links are not learnt.
constexpr size_t kPathsPerServer = 256;
constexpr size_t kServers = 16;
constexpr size_t kPathLength = 1024;
// Crawls running at once in the process; a real certificate beyond them
// fails as usual but starts none.
constexpr int kCrawls = 4;

// Known paths per server name, shared by every connection of the process.
base::Mutex pathsMu;
std::map<std::string, std::set<std::string>> paths OVRIN_GUARDED_BY(pathsMu);
std::atomic<int> crawls{0};

// The server's set, made when there is room for another server.
std::set<std::string>* pathsOf(const std::string& server) OVRIN_REQUIRES(pathsMu) {
    auto it = paths.find(server);
    if (it != paths.end()) return &it->second;
    if (paths.size() >= kServers) return nullptr;
    return &paths[server];
}

void learn(const std::string& server, const std::string& path) OVRIN_REQUIRES(pathsMu) {
    auto* set = pathsOf(server);
    if (set && set->size() < kPathsPerServer && path.size() <= kPathLength) set->insert(path);
}

std::string randomPath(const std::string& server) {
    base::Lock lk(pathsMu);
    auto it = paths.find(server);
    if (it == paths.end() || it->second.empty()) return "/";
    auto p = it->second.begin();
    std::advance(p, RandBetween(0, static_cast<int64_t>(it->second.size()) - 1));
    return *p;
}

// The body as the site meant it: browsers ask for compressed pages.
std::string decoded(const std::string& encoding, const std::string& body) {
    std::string out;
    if (encoding == "gzip" || encoding == "deflate") {
        z_stream z{};
        // In zlib's window argument, 15 is the largest window with a zlib header, which is what
        // HTTP calls "deflate"; adding 16 selects the gzip wrapper instead.
        inflateInit2(&z, encoding == "gzip" ? 31 : 15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        z.avail_in = static_cast<uInt>(body.size());
        char buf[16384];
        int rc = Z_OK;
        // The size is tested before each buffer, so the result can pass kBodyLimit by less than 16
        // KiB. A damaged or cut-off stream makes inflate return something other than Z_OK, and the
        // text decoded so far is kept, which still serves the link search.
        while (rc == Z_OK && out.size() < kBodyLimit) {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        }
        inflateEnd(&z);
    } else if (encoding == "br") {
        BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t in = body.size();
        const uint8_t* next = reinterpret_cast<const uint8_t*>(body.data());
        BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < kBodyLimit) {
            uint8_t buf[16384];
            uint8_t* o = buf;
            size_t avail = sizeof buf;
            rc = BrotliDecoderDecompressStream(st, &in, &next, &avail, &o, nullptr);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail);
        }
        BrotliDecoderDestroyInstance(st);
    } else if (encoding == "zstd") {
        ZSTD_DStream* d = ZSTD_createDStream();
        ZSTD_inBuffer in{body.data(), body.size(), 0};
        while (in.pos < in.size && out.size() < kBodyLimit) {
            char buf[16384];
            ZSTD_outBuffer o{buf, sizeof buf, 0};
            if (ZSTD_isError(ZSTD_decompressStream(d, &o, &in))) break;
            out.append(buf, o.pos);
            if (o.pos == 0) break;
        }
        ZSTD_freeDStream(d);
    } else {
        // A body without an encoding, or with one not named above, passes through untouched.
        return body;
    }
    return out;
}

// A Chrome navigation (the browser the default fingerprint imitates).
std::vector<std::pair<std::string, std::string>> navigation(const std::string& referer,
                                                            int64_t padding) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"sec-ch-ua", std::string(kChromeSecChUa)},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"Windows\""},
        {"upgrade-insecure-requests", "1"},
        {"user-agent", std::string(kChromeUserAgent)},
        {"accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
         "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
        {"sec-fetch-site", referer.empty() ? "none" : "same-origin"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-user", "?1"},
        {"sec-fetch-dest", "document"},
    };
    if (!referer.empty()) h.emplace_back("referer", referer);
    // Offer only what decoded() can undo; a page in another compression would reach the link
    // search as unreadable bytes.
    h.emplace_back("accept-encoding", "gzip, deflate, br, zstd");
    h.emplace_back("accept-language", "en-US,en;q=0.9");
    // The cookie's length follows the drawn padding, which changes the size of the request. Zero
    // or a negative number still sends the cookie, with an empty value.
    h.emplace_back(
        "cookie",
        "padding=" + std::string(static_cast<size_t>(std::max<int64_t>(padding, 0)), '0'));
    h.emplace_back("priority", "u=0, i");
    return h;
}

struct Crawl {
    Crawl(std::shared_ptr<net::Conn> c, const Config& cfg)
        : conn(std::move(c)),
          config(cfg),
          base("https://" + cfg.ServerName),
          h2(std::make_unique<net::Http2Client>(*conn)) {}

    std::shared_ptr<net::Conn> conn;
    Config config;
    std::string base;
    base::Mutex mu;  // one request at a time on the session
    std::unique_ptr<net::Http2Client> h2 OVRIN_GUARDED_BY(mu);

    ~Crawl() {
        conn->close();
        --crawls;
    }

    // Fetches base + path; false when the request failed.
    bool get(const std::string& path, const std::string& referer) {
        std::string body;
        {
            base::Lock lk(mu);
            net::HttpRequest req{
                .Method = "GET",
                .Authority = config.ServerName,
                .Path = path,
                .Header = navigation(referer, RandBetween(config.SpiderY[0], config.SpiderY[1]))};
            std::string encoding;
            auto head = h2->roundTrip(
                req,
                [&](const net::HttpHead& h) -> base::Result<net::BodySink> {
                    encoding = net::headerValue(h.Header, "Content-Encoding");
                    return net::collectInto(body, kBodyLimit, base::Error("body too large"));
                },
                base::SteadyClock::now() + kRequestTimeout);
            if (!head) return false;
            body = decoded(encoding, body);
        }
        static const RE2 kHref("href=\"([/h].*?)\"");
        re2::StringPiece in(body);
        std::string link;
        base::Lock lk(pathsMu);
        while (RE2::FindAndConsume(&in, kHref, &link)) {
            if (link.starts_with(base)) link = link.substr(base.size());
            if (link.find('.') == std::string::npos) learn(config.ServerName, link);
        }
        return true;
    }
};

}  // namespace

std::vector<std::string> knownPaths(const std::string& serverName) {
    base::Lock lk(pathsMu);
    auto it = paths.find(serverName);
    if (it == paths.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void startCrawler(std::shared_ptr<net::Conn> conn, const Config& config) {
    if (crawls.fetch_add(1) >= kCrawls) {
        --crawls;
        conn->close();
        return;
    }
    auto c = std::make_shared<Crawl>(std::move(conn), config);
    {
        base::Lock lk(pathsMu);
        learn(config.ServerName, config.SpiderX);
    }
    std::thread([c] {
        std::string first = randomPath(c->config.ServerName);
        c->get(first, "");
        std::string firstUrl = c->base + first;
        int64_t tasks = RandBetween(c->config.SpiderY[2], c->config.SpiderY[3]);
        for (int64_t t = 0; t < tasks; ++t) {
            std::thread([c, firstUrl] {
                std::string referer = firstUrl;
                int64_t requests = RandBetween(c->config.SpiderY[4], c->config.SpiderY[5]);
                for (int64_t i = 0; i < requests; ++i) {
                    std::string path = randomPath(c->config.ServerName);
                    if (!c->get(path, referer)) return;
                    referer = c->base + path;
                    std::this_thread::sleep_for(std::chrono::milliseconds(
                        RandBetween(c->config.SpiderY[6], c->config.SpiderY[7])));
                }
            }).detach();
        }
    }).detach();
}

}  // namespace ovrin::proxy::reality
