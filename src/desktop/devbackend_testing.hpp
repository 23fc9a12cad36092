// The development backend started on loopback for the engine's tests, with a
// sender that reaches it over plain HTTP/1.1 (Linux: node as a child process).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/testing.hpp"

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
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        timeval tv{static_cast<time_t>(std::max<int64_t>(
                       1, std::chrono::duration_cast<std::chrono::seconds>(req.Timeout).count())),
                   0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return std::unexpected(hosts::Unreached(base::Error::os("connect", errno)));
        }
        std::string out = req.Method + " " + req.Path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\n";
        for (const auto& [k, v] : req.Header) out += k + ": " + v + "\r\n";
        if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
            req.Method == "PATCH")
            out += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
        out += "\r\n" + req.Body;
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            ::close(fd);
            return base::fail("send failed");
        }
        std::string in;
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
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
    std::string cmd =
        "'" OVRIN_SOURCE_DIR "/scripts/npm-ready' '" OVRIN_DEVBACKEND_DIR "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class DevBackend {
  public:
    TempDir data;
    int port = 0;
    pid_t pid = -1;
    std::string signingKey;
    std::string keyId;

    bool tls = false;  // HTTPS with the backend's own CA (ca.pem in the data directory)

    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            // The backend goes with the test, even when the test crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::string script = std::string(OVRIN_DEVBACKEND_DIR) + "/server.js";
            std::string d = data.path.string();
            ::execlp("node", "node", script.c_str(), "--port", "0", "--data", d.c_str(),
                     "--control", "--quiet", tls ? "--name" : "--plain",
                     tls ? "localhost" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        auto v = base::json::parse(line);
        if (!v) return false;
        int64_t p = 0;
        base::json::Reader(*v).get("port", p).get("signingKey", signingKey).get("keyId", keyId);
        port = static_cast<int>(p);
        return port > 0;
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    // Stops and starts again on the same data (the port changes).
    bool restart() {
        stop();
        return start();
    }
    ~DevBackend() { stop(); }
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
