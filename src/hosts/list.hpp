// The backend's API hosts: the signed, expiring host list, its checks and the
// order in which hosts are tried. Records only; the senders are in send.hpp.
// Every function here is safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "hosts/deployment.hpp"

namespace ovrin::hosts {

// ---- records -------------------------------------------------------------

// The signed content of an envelope. JSON: {"v","issuedAt","expiresAt","hosts":[{"host"}]}.
struct List {
    int64_t V = 0;
    base::Time IssuedAt;
    base::Time ExpiresAt;
    std::vector<std::string> Hosts;

    friend bool operator==(const List&, const List&) = default;
};

// What the backend sends: the List's JSON in URL-safe base64, its Ed25519
// signature in URL-safe base64 (padding optional for both), and the key id.
struct Envelope {
    std::string Payload;
    std::string Signature;
    std::string KeyID;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// What a program keeps about hosts.
struct State {
    std::optional<hosts::List> List;  // "list", left out when none
    std::string LastGood;             // "lastGood", left out when empty
    base::Time LastGoodAt;            // "lastGoodAt", left out when zero

    friend bool operator==(const State&, const State&) = default;
};

// Codecs. The encode functions emit one JSON value at the writer's position, so
// a record can sit inside another; the decoders take any parsed value
// (Reader rules: unknown members ignored, case-insensitive names, null = empty).
void encode(base::json::Writer& w, const List& l);
void encode(base::json::Writer& w, const Envelope& e);
void encode(base::json::Writer& w, const State& s);
base::Result<List> decodeList(const base::json::Value& v);
base::Result<Envelope> decodeEnvelope(const base::json::Value& v);
base::Result<State> decodeState(const base::json::Value& v);

template <typename T>
std::string toJSON(const T& rec) {
    base::json::Writer w;
    encode(w, rec);
    return w.take();
}
base::Result<List> parseList(std::string_view text);
base::Result<Envelope> parseEnvelope(std::string_view text);
base::Result<State> parseState(std::string_view text);

// ---- list checks and order -------------------------------------------------

inline constexpr size_t kMaxHosts = 64;

// 1 to 64 hosts, each a valid host name.
bool Valid(const List& l);
inline bool Valid(const std::optional<List>& l) {
    return l && Valid(*l);
}

// Checks the signature over the payload text exactly as received and decodes
// the list; none when anything fails (unknown key id, bad encoding, bad
// signature, bad JSON, a list that is not Valid).
std::optional<List> Verify(std::string_view payload, std::string_view signature,
                           std::string_view keyID, const KeyTable& keys);

// Whether a newly verified list replaces the current one.
bool Accept(const std::optional<List>& incoming, const std::optional<List>& current,
            base::Time now);

// Whether the envelope should be fetched now.
bool Due(int64_t advertised, int64_t tried, base::Time fetchedAt, base::Time now,
         const std::optional<List>& current);

// The hosts to try, in order: a fresh LastGood, the unexpired list, the
// fallback hosts; each host once, compared without regard to case.
std::vector<std::string> Order(const State& s, base::Time now);
std::vector<std::string> Order(const State& s, base::Time now,
                               std::span<const std::string> fallbacks);

}  // namespace ovrin::hosts
