// The development backend (node, under Wine the host's) started on loopback
// for the engine's tests, with a sender that reaches it over plain HTTP/1.1.
#pragma once

#include <fstream>
#include <memory>

#include "desktop/testing.hpp"
#include "net/conn.hpp"
#include "net/net_testing.hpp"

#ifndef OVRIN_DEVBACKEND_DIR
#define OVRIN_DEVBACKEND_DIR "tools/devbackend"
#endif

namespace ovrin::desktop::testing {

inline hosts::Sender loopbackSender(int port) {
    return [port](const base::Context&, const std::string& host, const hosts::Request& req,
                  const std::string& hint) -> base::Result<hosts::Response> {
        std::string addr = "127.0.0.1";
        if (!hint.empty()) {
            if (hint[0] != '=')
                return std::unexpected(hosts::Unreached(base::Error("no resolver here")));
            addr = hint.substr(1);
        }
        auto ip = base::Addr::parse(addr);
        if (!ip) return std::unexpected(hosts::Unreached(base::Error("bad address " + addr)));
        auto conn =
            net::Dialer{}.dial(base::Context(), base::AddrPort(*ip, static_cast<uint16_t>(port)));
        if (!conn) return std::unexpected(hosts::Unreached(conn.error()));
        (*conn)->setReadDeadline(base::SteadyClock::now() +
                                 std::max<base::Duration>(std::chrono::seconds(1), req.Timeout));
        std::string out = req.Method + " " + req.Path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\n";
        for (const auto& [k, v] : req.Header) out += k + ": " + v + "\r\n";
        if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
            req.Method == "PATCH")
            out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
        out += "\r\n" + req.Body;
        if (!(*conn)->write(out)) return base::fail("send failed");
        std::string in;
        uint8_t buf[16384];
        for (;;) {
            auto n = (*conn)->read(buf);
            if (!n || *n == 0) break;
            in.append(reinterpret_cast<const char*>(buf), *n);
        }
        auto headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) return base::fail("connection closed before an answer");
        hosts::Response r;
        r.Addr = addr;
        std::string head = in.substr(0, headEnd);
        std::string body = in.substr(headEnd + 4);
        size_t lineEnd = head.find("\r\n");
        r.Status = std::stoi(head.substr(9, 3));
        bool chunked = false;
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            auto line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto v = line.substr(colon + 1);
                while (!v.empty() && v[0] == ' ') v.erase(0, 1);
                net::headerAdd(r.Header, line.substr(0, colon), v);
                if (net::canonicalHeaderKey(line.substr(0, colon)) == "Transfer-Encoding" &&
                    v == "chunked")
                    chunked = true;
            }
            pos = e + 2;
        }
        if (chunked) {
            std::string plain;
            size_t at = 0;
            for (;;) {
                auto e = body.find("\r\n", at);
                if (e == std::string::npos) return base::fail("truncated chunked body");
                size_t n = std::stoul(body.substr(at, e - at), nullptr, 16);
                if (n == 0) break;
                if (e + 2 + n > body.size()) return base::fail("truncated chunked body");
                plain += body.substr(e + 2, n);
                at = e + 2 + n + 2;
            }
            body = std::move(plain);
        }
        if (req.Sink && r.Status == 200) {
            // Delivered in pieces, as a streaming client would.
            for (size_t off = 0; off < body.size(); off += 8192) {
                auto piece = std::string_view(body).substr(off, 8192);
                if (auto st = req.Sink(base::asBytes(piece)); !st)
                    return std::unexpected(st.error());
            }
        } else {
            r.Body = std::move(body);
        }
        return r;
    };
}

// ---- the development backend -----------------------------------------------------------

// Installs the backend's packages once (npm ci), serialised between test
// programs that start at the same time on a fresh checkout.
inline bool ensureDevBackendDeps() {
    return net::testing::run({OVRIN_SOURCE_DIR "/scripts/npm-ready", OVRIN_DEVBACKEND_DIR}) == 0;
}

class DevBackend {
  public:
    TempDir data;
    int port = 0;
    std::string signingKey;
    std::string keyId;

    bool tls = false;  // HTTPS with the backend's own CA (ca.pem in the data directory)

    // The backend prints one line of JSON (port and keys) when it listens.
    bool start() {
        std::string out =
            (data.path.parent_path() / ("ovrin-backend-" + base::randomId().substr(0, 12) + ".out"))
                .string();
        std::vector<std::string> argv = {"node",
                                         std::string(OVRIN_DEVBACKEND_DIR) + "/server.js",
                                         "--port",
                                         "0",
                                         "--data",
                                         data.path.string(),
                                         "--control",
                                         "--quiet",
                                         tls ? "--name" : "--plain"};
        if (tls) argv.push_back("localhost");
        child = std::make_unique<net::testing::Child>(argv, std::string(), out);
        std::string line;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            std::ifstream f(out);
            if (std::getline(f, line) && !f.eof()) break;
            line.clear();
        }
        std::error_code ec;
        fs::remove(out, ec);
        auto v = base::json::parse(line);
        if (!v) return false;
        int64_t p = 0;
        base::json::Reader(*v).get("port", p).get("signingKey", signingKey).get("keyId", keyId);
        port = static_cast<int>(p);
        return port > 0;
    }
    void stop() { child.reset(); }
    // Stops and starts again on the same data (the port changes).
    bool restart() {
        stop();
        return start();
    }
    ~DevBackend() { stop(); }
    std::unique_ptr<net::testing::Child> child;
    // A control call; the answer body.
    std::string control(const std::string& method, const std::string& path,
                        const std::string& body = "") {
        hosts::Request req;
        req.Method = method;
        req.Path = path;
        req.Body = body;
        if (!body.empty()) req.Header["Content-Type"] = "application/json";
        req.Timeout = std::chrono::seconds(10);
        auto r = loopbackSender(port)(base::Context(), "control", req, "");
        return r ? r->Body : std::string();
    }
    // How many logged requests went to this method and path (query ignored).
    int count(const std::string& method, const std::string& path) {
        auto text = control("GET", "/_dev/log");
        auto v = base::json::parse(text);
        int n = 0;
        if (!v) return -1;
        for (const auto& r : v->find("requests")->items()) {
            std::string m, p;
            base::json::Reader(r).get("method", m).get("path", p);
            if (m == method && p.substr(0, p.find('?')) == path) ++n;
        }
        return n;
    }
};

// Starts the development backend for a test suite. A suite's set-up must not
// fail (GoogleTest would report the suite as skipped), so the failure comes
// back as text for each test's SetUp to fail on; empty when the backend runs.
inline std::string startDevBackend(DevBackend*& backend, bool tls = false) {
    if (!ensureDevBackendDeps()) return "npm ci failed in " OVRIN_DEVBACKEND_DIR;
    backend = new DevBackend();
    backend->tls = tls;
    if (!backend->start()) return "the development backend did not start";
    return {};
}

}  // namespace ovrin::desktop::testing
