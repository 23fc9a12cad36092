// ovrinctl: one request to the service over its pipe, the answer as JSON.
//
//   ovrinctl state | stop [-hold] | open | start <start.json>
//
// start.json holds the "start" record as the desktop program sends it (the
// connect result under "config", the account, preferences and so on).
// OVRIN_PIPE_PATH chooses the socket. Exit status: 0 answered without error,
// 1 the answer carries an error or the call failed, 2 usage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "ipc/ipc.hpp"
#include "pipe/pipe.hpp"

using namespace ovrin;

namespace {

int usage() {
    std::fprintf(stderr, "usage: ovrinctl state | stop [-hold] | open | start <start.json>\n");
    return 2;
}

// The record travels as one line, and its connect result is passed on as the
// raw bytes it was read as: white space outside strings goes.
std::string compact(const std::string& text) {
    std::string out;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out += c;
    }
    return out;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "ovrinctl: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    ipc::Request req;
    req.V = ipc::kVersion;
    req.Op = argv[1];
    if (req.Op == "state" || req.Op == "open") {
        if (argc != 2) return usage();
    } else if (req.Op == "stop") {
        if (argc == 3 && std::strcmp(argv[2], "-hold") == 0) {
            req.Hold = true;
        } else if (argc != 2) {
            return usage();
        }
    } else if (req.Op == "start") {
        if (argc != 3) return usage();
        std::ifstream f(argv[2]);
        std::stringstream text;
        text << f.rdbuf();
        if (!f) return fail(std::string("cannot read ") + argv[2]);
        auto v = base::json::parse(compact(text.str()));
        if (!v) return fail(std::string(argv[2]) + ": " + v.error().message());
        auto start = ipc::decodeStart(*v);
        if (!start) return fail(std::string(argv[2]) + ": " + start.error().message());
        req.Start = std::move(*start);
    } else {
        return usage();
    }

    auto conn = pipe::Dial();
    if (!conn) return fail(conn.error().message());
    auto st = ipc::Call(**conn, req);
    if (!st) return fail(st.error().message());
    std::printf("%s\n", ipc::encode(*st).c_str());
    return st->Error.empty() ? 0 : 1;
}
