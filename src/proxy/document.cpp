/*
 * Turns the JSON configuration text into a Document and decides which outbound a destination
 * takes. parseDocument() parses the text and passes its sections to readers that fill one shared
 * Document; the first error ends the parse, and no partial result is returned. Outbounds are read
 * before routing, because a rule is checked against the tags already collected. routeIndex() later
 * walks the finished rules and relies on what parsing has settled: at least one outbound, known
 * tags, masked prefixes and ordered port ranges.
 */
#include "proxy/document.hpp"

#include <charconv>
#include <initializer_list>

namespace ovrin::proxy {

namespace {

using base::json::Value;

base::Error refuse(const std::string& where, const std::string& what) {
    return base::Error("proxy: " + where + ": " + what);
}

// Every member of v must be one of `known`.
base::Status onlyMembers(const Value& v, const std::string& where,
                         std::initializer_list<std::string_view> known) {
    // The type is checked first, so readers can look members up after this call without testing
    // for an object again.
    if (!v.isObject()) return std::unexpected(refuse(where, "not an object"));
    for (const auto& [name, _] : v.members()) {
        bool ok = false;
        for (auto k : known) ok = ok || k == name;
        if (!ok) return std::unexpected(refuse(where, "unsupported member \"" + name + "\""));
    }
    return {};
}

base::Result<std::string> text(const Value& v, const std::string& where) {
    if (!v.isString()) return std::unexpected(refuse(where, "not a string"));
    return v.str();
}

base::Result<bool> flag(const Value& v, const std::string& where) {
    if (v.type() != base::json::Type::Bool) return std::unexpected(refuse(where, "not a boolean"));
    return v.boolean();
}

// A single item that is not a string refuses the whole list; an empty list is accepted and
// returned empty.
base::Result<std::vector<std::string>> texts(const Value& v, const std::string& where) {
    if (!v.isArray()) return std::unexpected(refuse(where, "not a list"));
    std::vector<std::string> out;
    for (const auto& item : v.items()) {
        auto t = text(item, where);
        if (!t) return std::unexpected(t.error());
        out.push_back(*t);
    }
    return out;
}

base::Status readLog(const Value& v, Document& d) {
    if (auto st = onlyMembers(v, "log", {"access", "loglevel"}); !st) return st;
    if (const Value* a = v.find("access")) {
        auto t = text(*a, "log.access");
        if (!t) return std::unexpected(t.error());
        if (*t != "none")
            return std::unexpected(refuse("log.access", "only \"none\" is supported"));
    }
    if (const Value* l = v.find("loglevel")) {
        auto t = text(*l, "log.loglevel");
        if (!t) return std::unexpected(t.error());
        static const std::pair<std::string_view, LogLevel> levels[] = {
            {"none", LogLevel::None},
            {"error", LogLevel::Error},
            {"warning", LogLevel::Warning},
            {"info", LogLevel::Info},
            {"debug", LogLevel::Debug}};
        // The level is written only on a match. Without a "loglevel" member the Document keeps its
        // default, Warning.
        bool found = false;
        for (auto [n, lv] : levels) {
            if (n == *t) d.level = lv, found = true;
        }
        if (!found) return std::unexpected(refuse("log.loglevel", "unknown level \"" + *t + "\""));
    }
    return {};
}

base::Status readDNS(const Value& v, Document& d) {
    if (auto st = onlyMembers(v, "dns", {"servers"}); !st) return st;
    if (const Value* s = v.find("servers")) {
        auto list = texts(*s, "dns.servers");
        if (!list) return std::unexpected(list.error());
        for (const auto& t : *list) {
            auto a = base::Addr::parse(t);
            if (!a)
                return std::unexpected(refuse("dns.servers", "not an IP address: \"" + t + "\""));
            d.dnsServers.push_back(*a);
        }
    }
    return {};
}

base::Status readInbounds(const Value& v, Document& d, const tun::BuildEnv& env) {
    if (!v.isArray() || v.items().size() != 1)
        return std::unexpected(refuse("inbounds", "exactly one inbound is supported"));
    const Value& in = v.items()[0];
    if (auto st =
            onlyMembers(in, "inbounds[0]", {"port", "protocol", "settings", "sniffing", "tag"});
        !st)
        return st;
    const Value* proto = in.find("protocol");
    if (!proto || !proto->isString() || proto->str() != "tun")
        return std::unexpected(refuse("inbounds[0].protocol", "only \"tun\" is supported"));
    // The member may be present as long as its value is 0.
    if (const Value* port = in.find("port"); port && port->toInt64() != 0)
        return std::unexpected(refuse("inbounds[0].port", "a TUN inbound listens on no port"));
    // Without a tag inboundTag stays empty, and the instance then keeps no inbound counters.
    if (const Value* t = in.find("tag")) {
        auto tag = text(*t, "inbounds[0].tag");
        if (!tag) return std::unexpected(tag.error());
        d.inboundTag = *tag;
    }
    if (const Value* s = in.find("sniffing")) {
        if (auto st = onlyMembers(*s, "inbounds[0].sniffing", {"enabled"}); !st) return st;
        if (const Value* e = s->find("enabled")) {
            auto on = flag(*e, "inbounds[0].sniffing.enabled");
            if (!on) return std::unexpected(on.error());
            if (*on)
                return std::unexpected(refuse("inbounds[0].sniffing", "sniffing is not supported"));
        }
    }
    // Missing settings are treated like "settings": {}, so the builder runs in both cases and
    // d.tun is filled by it alone.
    static const Value empty = *base::json::parse("{}");
    const Value* settings = in.find("settings");
    auto c = tun::buildConfig(settings ? *settings : empty, env);
    if (!c) return std::unexpected(c.error());
    d.tun = std::move(*c);
    return {};
}

// Reads what routing needs, protocol and tag, and keeps the list in document order, since
// positions in it are what routeIndex() returns. Other members are not checked here: the whole
// object is kept for whoever builds the outbound.
base::Status readOutbounds(const Value& v, Document& d) {
    if (!v.isArray() || v.items().empty())
        return std::unexpected(refuse("outbounds", "a list of at least one outbound is needed"));
    for (size_t i = 0; i < v.items().size(); ++i) {
        const Value& o = v.items()[i];
        std::string where = "outbounds[" + std::to_string(i) + "]";
        if (!o.isObject()) return std::unexpected(refuse(where, "not an object"));
        OutboundEntry entry;
        const Value* p = o.find("protocol");
        if (!p || !p->isString()) return std::unexpected(refuse(where, "no protocol"));
        entry.protocol = p->str();
        if (const Value* t = o.find("tag")) {
            auto tag = text(*t, where + ".tag");
            if (!tag) return std::unexpected(tag.error());
            entry.tag = *tag;
        }
        // d.outbounds holds just the earlier entries at this point, so an entry is not compared
        // with itself. Empty tags are exempt: several outbounds may go untagged.
        for (const auto& other : d.outbounds) {
            if (!entry.tag.empty() && other.tag == entry.tag)
                return std::unexpected(refuse(where, "tag \"" + entry.tag + "\" used twice"));
        }
        entry.object = o;
        d.outbounds.push_back(std::move(entry));
    }
    return {};
}

// Builds one rule and appends it once every check has passed. d.outbounds must be complete by now,
// or a valid outboundTag would be refused as unknown.
base::Status readRule(const Value& r, const std::string& where, Document& d) {
    if (auto st = onlyMembers(r, where, {"ip", "network", "outboundTag", "port", "type"}); !st)
        return st;
    const Value* type = r.find("type");
    if (!type || !type->isString() || type->str() != "field")
        return std::unexpected(refuse(where + ".type", "only \"field\" rules are supported"));
    Rule rule;
    const Value* tag = r.find("outboundTag");
    if (!tag || !tag->isString()) return std::unexpected(refuse(where, "no outboundTag"));
    rule.outboundTag = tag->str();
    bool known = false;
    // Checked here so that routeIndex() finds an outbound for a matching rule.
    for (const auto& o : d.outbounds) known = known || o.tag == rule.outboundTag;
    if (!known)
        return std::unexpected(refuse(where, "no outbound tagged \"" + rule.outboundTag + "\""));
    if (const Value* ip = r.find("ip")) {
        auto list = texts(*ip, where + ".ip");
        if (!list) return std::unexpected(list.error());
        for (const auto& t : *list) {
            auto p = base::Prefix::parse(t);
            if (!p) {
                if (auto a = base::Addr::parse(t)) p = base::Prefix(*a, a->bitLen());
            }
            if (!p || !p->valid())
                return std::unexpected(refuse(where + ".ip", "not an IP prefix: \"" + t + "\""));
            rule.ip.push_back(p->masked());
        }
    }
    // Naming both networks, in either order, leaves rule.network unset, which routeIndex() reads
    // as no condition on the network.
    if (const Value* n = r.find("network")) {
        auto t = text(*n, where + ".network");
        if (!t) return std::unexpected(t.error());
        if (*t == "tcp") {
            rule.network = Network::Tcp;
        } else if (*t == "udp") {
            rule.network = Network::Udp;
        } else if (*t != "tcp,udp" && *t != "udp,tcp") {
            return std::unexpected(refuse(where + ".network", "unknown network \"" + *t + "\""));
        }
    }
    // The port may be a string such as "135,137-139" or a plain number: 53 becomes "53" and then
    // the range 53-53. A value of another type leaves t empty, which parsePorts() refuses; a
    // number above 65535 fails there too.
    if (const Value* p = r.find("port")) {
        std::string t;
        if (p->isString()) {
            t = p->str();
        } else if (auto num = p->toUint64()) {
            t = std::to_string(*num);
        }
        if (!parsePorts(t, rule.ports))
            return std::unexpected(
                refuse(where + ".port", "not a port list: " + std::string(p->raw())));
    }
    // A rule without conditions would match every destination and hide the rules after it. An
    // empty "ip" list or "tcp,udp" sets no condition, so neither is enough alone.
    if (rule.ip.empty() && !rule.network && rule.ports.empty())
        return std::unexpected(refuse(where, "a rule needs ip, network or port"));
    d.rules.push_back(std::move(rule));
    return {};
}

base::Status readRouting(const Value& v, Document& d) {
    if (auto st = onlyMembers(v, "routing", {"rules"}); !st) return st;
    const Value* rules = v.find("rules");
    // Without rules every destination goes to the first outbound.
    if (!rules) return {};
    if (!rules->isArray()) return std::unexpected(refuse("routing.rules", "not a list"));
    for (size_t i = 0; i < rules->items().size(); ++i) {
        if (auto st = readRule(rules->items()[i], "routing.rules[" + std::to_string(i) + "]", d);
            !st)
            return st;
    }
    return {};
}

base::Status readPolicy(const Value& v, Document& d) {
    if (auto st = onlyMembers(v, "policy", {"system"}); !st) return st;
    const Value* sys = v.find("system");
    if (!sys) return {};
    if (auto st = onlyMembers(*sys, "policy.system",
                              {"statsInboundDownlink", "statsInboundUplink",
                               "statsOutboundDownlink", "statsOutboundUplink"});
        !st)
        return st;
    // Pairs a member name with the Document field it sets. A switch that is absent keeps its
    // default, false.
    std::pair<std::string_view, bool*> switches[] = {
        {"statsInboundDownlink", &d.statsInboundDownlink},
        {"statsInboundUplink", &d.statsInboundUplink},
        {"statsOutboundDownlink", &d.statsOutboundDownlink},
        {"statsOutboundUplink", &d.statsOutboundUplink}};
    for (auto [name, out] : switches) {
        if (const Value* s = sys->find(name)) {
            auto on = flag(*s, "policy.system." + std::string(name));
            if (!on) return std::unexpected(on.error());
            *out = *on;
        }
    }
    return {};
}

}  // namespace

// Splits the text at commas and turns every item into an inclusive range. For "135,137-139" the
// first pass takes "135" and stores 135-135, the second splits "137-139" at the dash and stores
// 137-139. The ranges gather in a local list, so out is untouched when the text is refused.
bool parsePorts(std::string_view text, std::vector<std::pair<uint16_t, uint16_t>>& out) {
    // The whole item has to be digits that fit 16 bits: "80x" leaves a rest, "70000" overflows,
    // and a space or sign in front does not parse. An empty item fails as well, which covers
    // ",80", "80,,81" and "80-".
    auto number = [](std::string_view s, uint16_t& n) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        return ec == std::errc() && p == s.data() + s.size() && !s.empty();
    };
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // A trailing comma leaves no text, and the loop would end as if "80," were complete.
        if (comma != std::string_view::npos && text.empty()) return false;
        uint16_t lo = 0, hi = 0;
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            if (!number(item, lo)) return false;
            hi = lo;
        } else if (!number(item.substr(0, dash), lo) || !number(item.substr(dash + 1), hi) ||
                   lo > hi) {
            return false;
        }
        ranges.emplace_back(lo, hi);
    }
    // Reached with no ranges when the text was empty from the start.
    if (ranges.empty()) return false;
    out = std::move(ranges);
    return true;
}

// Rules are tried in order. Inside a rule the conditions are joined by "and", while the prefixes
// or port ranges of one condition are alternatives; an empty list or unset network is skipped as
// no condition.
size_t routeIndex(const Document& doc, const Destination& d) {
    const base::Addr ip = d.ip.unmap();
    for (const auto& r : doc.rules) {
        if (!r.ip.empty()) {
            // The name is not resolved for routing, so a rule with prefixes is passed over even if
            // its other conditions hold.
            if (d.isDomain()) continue;
            bool in = false;
            for (const auto& p : r.ip) in = in || p.contains(ip);
            if (!in) continue;
        }
        if (r.network && *r.network != d.network) continue;
        if (!r.ports.empty()) {
            bool in = false;
            for (auto [lo, hi] : r.ports) in = in || (d.port >= lo && d.port <= hi);
            if (!in) continue;
        }
        for (size_t i = 0; i < doc.outbounds.size(); ++i) {
            if (doc.outbounds[i].tag == r.outboundTag) return i;
        }
    }
    // Index 0 exists for a parsed document, because readOutbounds() refuses an empty list.
    return 0;
}

base::Result<Document> parseDocument(std::string_view text, const tun::BuildEnv& env) {
    auto root = base::json::parse(text);
    if (!root) return base::failWrap("proxy: document", root.error());
    // Top-level names are checked before any section is read, so an unknown section is reported
    // ahead of errors inside the known ones.
    if (auto st =
            onlyMembers(*root, "document",
                        {"dns", "inbounds", "log", "outbounds", "policy", "routing", "stats"});
        !st)
        return std::unexpected(st.error());
    Document d;
    if (const Value* v = root->find("log"); v) {
        if (auto st = readLog(*v, d); !st) return std::unexpected(st.error());
    }
    if (const Value* v = root->find("dns"); v) {
        if (auto st = readDNS(*v, d); !st) return std::unexpected(st.error());
    }
    // Inbounds and outbounds are required; the other sections may be absent and then leave their
    // defaults.
    const Value* in = root->find("inbounds");
    if (!in) return std::unexpected(refuse("inbounds", "missing"));
    if (auto st = readInbounds(*in, d, env); !st) return std::unexpected(st.error());
    const Value* out = root->find("outbounds");
    if (!out) return std::unexpected(refuse("outbounds", "missing"));
    if (auto st = readOutbounds(*out, d); !st) return std::unexpected(st.error());
    // Must follow readOutbounds(): rules refer to outbounds by tag, wherever the two sections
    // stand in the text.
    if (const Value* v = root->find("routing"); v) {
        if (auto st = readRouting(*v, d); !st) return std::unexpected(st.error());
    }
    if (const Value* v = root->find("policy"); v) {
        if (auto st = readPolicy(*v, d); !st) return std::unexpected(st.error());
    }
    // The section carries no settings. Its presence, as an empty object, turns counting on; the
    // policy switches then choose which counters exist.
    if (const Value* v = root->find("stats"); v) {
        if (auto st = onlyMembers(*v, "stats", {}); !st) return std::unexpected(st.error());
        d.stats = true;
    }
    return d;
}

}  // namespace ovrin::proxy
