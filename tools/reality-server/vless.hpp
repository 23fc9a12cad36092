// The VLESS server half behind an authenticated REALITY handshake: TCP
// streams, UDP as length-prefixed packets (command 2) and as XUDP frames
// (command 3), and the Vision flow both ways with its switch to direct copy.
// Destinations pass the policy or the stream is closed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reality-server/config.hpp"
#include "reality-server/server.hpp"
#include "reality-server/vision.hpp"

namespace ovrin::reality::vless {

// What a client asked for in its request header.
struct Request {
    Id user{};
    std::string flow;
    uint8_t command = 0;  // 1 TCP, 2 UDP, 3 Mux
    std::string host;     // IP text or name; empty for Mux
    uint16_t port = 0;
};

// Parses a request header at the front of `in`: the request and its length,
// nullopt while incomplete, an error for what a server refuses (version, an
// unknown command or address type, malformed addons).
base::Result<std::optional<std::pair<Request, size_t>>> parseRequest(std::span<const uint8_t> in);

// One XUDP frame from the client.
struct Frame {
    uint8_t status = 0;               // 1 new, 2 keep, 3 end, 4 keep-alive
    std::optional<HostPort> address;  // when the metadata names one
    std::array<uint8_t, 8> globalId{};
    bool hasGlobalId = false;
    std::optional<base::Bytes> data;
};
// A frame at the front of `in` and its length; nullopt while incomplete.
base::Result<std::optional<std::pair<Frame, size_t>>> parseFrame(std::span<const uint8_t> in);
// An answer frame: status keep, data, naming its source.
base::Bytes answerFrame(const base::AddrPort& from, std::span<const uint8_t> data);

struct Options {
    std::vector<Id> users;
    Policy policy;
    net::Dialer dialer;
    std::function<void(const std::string&)> log;  // may be empty
    // A file of further user ids, one per line, read again whenever it
    // changes, so users can be added and removed while the server runs.
    std::string usersFile;
};
Handler handler(Options opts);

std::optional<Id> parseId(std::string_view text);

}  // namespace ovrin::reality::vless
