#include "reality-server/config.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "reality-server/vless.hpp"

namespace ovrin::reality {

namespace {

// The unsigned char parameter matters: tolower is undefined for negative char values, which bytes
// above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// getline yields no item after a trailing comma, so that one is added by hand: "ab," gives "ab"
// and "", while empty text gives no items. An empty item counts, since it is a valid short id.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    if (!s.empty() && s.back() == ',') out.emplace_back();
    return out;
}

// The raw settings before they are checked; the JSON file and flags fill it.
struct Raw {
    std::string listen, privateKey, target, handler, path, usersFile;
    std::vector<std::string> shortIds, serverNames, allow, alpn, users;
    int64_t maxTimeDiff = 0;
    // These record that a list was given at all, so an explicitly empty one can be told from a
    // missing one.
    bool haveShortIds = false, haveAlpn = false, verbose = false;
};

base::Status readJson(std::string_view text, Raw& r) {
    auto v = base::json::parse(text);
    if (!v) return base::failWrap("config", v.error());
    base::json::Reader rd(*v);
    rd.get("listen", r.listen)
        .get("privateKey", r.privateKey)
        .get("target", r.target)
        .get("handler", r.handler)
        .get("path", r.path)
        .get("serverNames", r.serverNames)
        .get("allow", r.allow)
        .get("users", r.users)
        .get("usersFile", r.usersFile)
        .get("maxTimeDiff", r.maxTimeDiff);
    if (rd.member("shortIds")) {
        r.haveShortIds = true;
        rd.get("shortIds", r.shortIds);
    }
    if (rd.member("alpn")) {
        r.haveAlpn = true;
        rd.get("alpn", r.alpn);
    }
    if (auto st = rd.status(); !st) return base::failWrap("config", st.error());
    return {};
}

base::Result<Config> build(const Raw& r) {
    Config c;
    auto listen = base::AddrPort::parse(r.listen);
    if (!listen) return base::fail("config: invalid \"listen\" (want ip:port)");
    c.listen = *listen;

    auto key = base::base64Decode(r.privateKey, base::Base64::UrlRaw);
    std::optional<X25519> pair;
    if (key && key->size() == 32) pair = X25519::fromPrivate(*key);
    // The key text itself never goes into an error.
    if (!pair) return base::fail("config: \"privateKey\" is not 32 bytes of unpadded base64url");
    c.auth.key = *pair;

    if (!r.haveShortIds) return base::fail("config: no \"shortIds\"");
    for (const auto& s : r.shortIds) {
        auto id = parseShortId(s);
        if (!id) return base::fail("config: invalid short id \"" + s + "\"");
        c.auth.shortIds.insert(*id);
    }
    if (c.auth.shortIds.empty()) return base::fail("config: no \"shortIds\"");
    for (const auto& n : r.serverNames)
        if (!n.empty()) c.auth.serverNames.insert(lower(n));
    if (c.auth.serverNames.empty()) return base::fail("config: no \"serverNames\"");
    if (r.maxTimeDiff < 0) return base::fail("config: negative \"maxTimeDiff\"");
    c.auth.maxTimeDiff = std::chrono::milliseconds(r.maxTimeDiff);

    if (!parseHostPort(r.target)) return base::fail("config: invalid \"target\" (want host:port)");
    c.target = r.target;

    if (!r.handler.empty()) c.handler = r.handler;
    if (c.handler != "echo" && c.handler != "connect" && c.handler != "vless" &&
        c.handler != "xhttp")
        return base::fail("config: unknown \"handler\" \"" + c.handler + "\"");
    if (auto p = Policy::parse(r.allow); !p) return base::failWrap("config: \"allow\"", p.error());
    c.allow = r.allow;
    for (auto& u : r.users)
        if (!vless::parseId(u)) return base::fail("config: invalid user id \"" + u + "\"");
    if ((c.handler == "vless" || c.handler == "xhttp") && r.users.empty() && r.usersFile.empty())
        return base::fail("config: no \"users\" and no \"usersFile\"");
    if (!r.path.empty()) c.path = r.path;
    c.users = r.users;
    c.usersFile = r.usersFile;
    if (r.haveAlpn) c.alpn = r.alpn;
    if (c.handler == "xhttp" && std::find(c.alpn.begin(), c.alpn.end(), "h2") == c.alpn.end())
        return base::fail("config: the xhttp handler needs \"h2\" in \"alpn\"");
    c.verbose = r.verbose;
    return c;
}

// Accepts 1 to 65535 in digits only, so "+80" and "0" are refused. The five-digit limit keeps stoi
// from overflowing: the largest value it can meet is 99999, which the range check then rejects.
std::optional<uint16_t> parsePort(const std::string& s) {
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit))
        return std::nullopt;
    int v = std::stoi(s);
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

}  // namespace

base::Result<HostPort> parseHostPort(std::string_view text) {
    auto hp = base::splitHostPort(text);
    // Text such as ":443" splits but has no host, so it is refused too.
    if (!hp || hp->first.empty())
        return base::fail("invalid host:port \"" + std::string(text) + "\"");
    auto port = parsePort(hp->second);
    if (!port) return base::fail("invalid port in \"" + std::string(text) + "\"");
    return HostPort{hp->first, *port};
}

base::Result<Policy> Policy::parse(const std::vector<std::string>& entries) {
    Policy p;
    for (const auto& e : entries) {
        auto hp = base::splitHostPort(e);
        if (!hp || hp->first.empty()) return base::fail("invalid entry \"" + e + "\"");
        Entry en;
        // For "*" the port is left untouched. parsePort never returns 0, which leaves that value
        // free for allows() to read as any port.
        if (hp->second != "*") {
            auto port = parsePort(hp->second);
            if (!port) return base::fail("invalid port in \"" + e + "\"");
            en.port = *port;
        }
        if (auto pre = base::Prefix::parse(hp->first)) {
            en.prefix = pre->masked();
        } else if (auto a = base::Addr::parse(hp->first)) {
            en.prefix = base::Prefix(a->unmap(), a->unmap().bitLen());
        } else {
            en.name = lower(hp->first);
        }
        p.entries_.push_back(std::move(en));
    }
    return p;
}

bool Policy::allows(const std::string& host, uint16_t port) const {
    // A host is treated either as an address or as a name. An address is tested only against
    // prefixes and a name only against equal names, ignoring case; names are not resolved here.
    // With no entries nothing is allowed.
    auto addr = base::Addr::parse(host);
    std::string name = lower(host);
    for (const auto& e : entries_) {
        if (e.port != 0 && e.port != port) continue;
        if (e.prefix ? (addr && e.prefix->contains(addr->unmap())) : (!addr && e.name == name))
            return true;
    }
    return false;
}

base::Result<Config> parseConfig(std::string_view json) {
    Raw r;
    if (auto st = readJson(json, r); !st) return base::fail(st.error());
    return build(r);
}

base::Result<Config> configFromArgs(const std::vector<std::string>& args) {
    Raw r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-v") {
            r.verbose = true;
            continue;
        }
        if (i + 1 >= args.size()) return base::fail("flag " + a + " needs a value");
        const std::string& v = args[++i];
        if (a == "-config") {
            std::ifstream f(v, std::ios::binary);
            if (!f) return base::fail("config: cannot read " + v);
            std::stringstream ss;
            ss << f.rdbuf();
            if (auto st = readJson(ss.str(), r); !st) return base::fail(st.error());
        } else if (a == "-listen") {
            r.listen = v;
        } else if (a == "-private-key") {
            r.privateKey = v;
        } else if (a == "-short-ids") {
            // An empty text is the one short id of eight zero bytes.
            r.shortIds = v.empty() ? std::vector<std::string>{""} : splitList(v);
            r.haveShortIds = true;
        } else if (a == "-server-names") {
            r.serverNames = splitList(v);
        } else if (a == "-target") {
            r.target = v;
        } else if (a == "-max-time-diff") {
            char* end = nullptr;
            r.maxTimeDiff = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end) return base::fail("invalid -max-time-diff " + v);
        } else if (a == "-handler") {
            r.handler = v;
        } else if (a == "-path") {
            r.path = v;
        } else if (a == "-users") {
            r.users = splitList(v);
        } else if (a == "-users-file") {
            r.usersFile = v;
        } else if (a == "-allow") {
            r.allow = splitList(v);
        } else if (a == "-alpn") {
            r.alpn = splitList(v);
            r.haveAlpn = true;
        } else {
            return base::fail("unknown flag " + a);
        }
    }
    return build(r);
}

}  // namespace ovrin::reality
