/*
 * Checks that a record of direct routes is accepted or refused by its limits, turned into the
 * shortest sorted list of prefixes, and carried through JSON unchanged. The helpers build a record
 * that passes validation and turn prefixes back into text, so each case compares plain strings.
 * The last test ties the code to the shipped baseline: it reads the asset from the source tree and
 * expects the merge to change nothing.
 */
#include "connect/routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "connect/config.hpp"

using namespace ovrin;
using namespace ovrin::connect;

namespace {

std::vector<std::string> texts(const std::vector<base::Prefix>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.toString());
    return out;
}

// Version 1 and country "IR" make the record pass Valid by default, so each test spoils just the
// one field it is about.
DirectRoutes routes(std::vector<std::string> v4, std::vector<std::string> v6 = {}) {
    DirectRoutes r;
    r.Version = 1;
    r.CountryCode = "IR";
    r.IPv4 = std::move(v4);
    r.IPv6 = std::move(v6);
    return r;
}

}  // namespace

TEST(DirectRoutes, Valid) {
    auto r = routes({});
    EXPECT_TRUE(r.Valid());
    // The free overload takes an optional: an absent record is not valid, and a plain record
    // converts to one that is present.
    EXPECT_FALSE(Valid(std::nullopt));
    EXPECT_TRUE(Valid(r));
    auto lower = r;
    lower.CountryCode = "ir";
    EXPECT_FALSE(lower.Valid());
    auto other = r;
    other.CountryCode = "TR";
    EXPECT_FALSE(other.Valid());
    auto v0 = r;
    v0.Version = 0;
    EXPECT_FALSE(v0.Valid());
    // The limit is inclusive: 4000 entries pass, and the one pushed next makes 4001 and fails.
    auto v4 = routes(std::vector<std::string>(4000, "junk"));
    EXPECT_TRUE(v4.Valid()) << "entries are not looked at";
    v4.IPv4.push_back("junk");
    EXPECT_FALSE(v4.Valid());
    // "::/0" is shorter than /8, so Prefixes would drop it, yet it still counts towards the limit
    // of 1000.
    auto v6 = routes({}, std::vector<std::string>(1000, "::/0"));
    EXPECT_TRUE(v6.Valid());
    v6.IPv6.push_back("::/0");
    EXPECT_FALSE(v6.Valid());
}

TEST(DirectRoutes, Prefixes) {
    using L = std::vector<std::string>;
    struct Case {
        const char* name;
        L v4, v6, want;
    };
    const Case cases[] = {
        {"too short or bad dropped",
         {"10.0.0.0/7", "bad", "1.2.3.4", "1.2.3.0/33"},
         {"::/4", "x/1"},
         {}},
        {"host bits cleared", {"10.1.2.3/8"}, {"2001:db8::1/32"}, {"10.0.0.0/8", "2001:db8::/32"}},
        {"siblings merge", {"192.168.1.0/24", "192.168.0.0/24"}, {}, {"192.168.0.0/23"}},
        {"not siblings",
         {"192.168.1.0/24", "192.168.2.0/24"},
         {},
         {"192.168.1.0/24", "192.168.2.0/24"}},
        {"merging stops at /8",
         {"1.128.0.0/9", "1.0.0.0/9", "0.0.0.0/8"},
         {},
         {"0.0.0.0/8", "1.0.0.0/8"}},
        {"covered dropped", {"10.1.0.0/16", "10.0.0.0/8", "10.0.0.0/8"}, {}, {"10.0.0.0/8"}},
        {"four /24 become a /22",
         {"100.64.3.0/24", "100.64.1.0/24", "100.64.0.0/24", "100.64.2.0/24"},
         {},
         {"100.64.0.0/22"}},
        {"four /24 off the boundary",
         {"100.64.1.0/24", "100.64.2.0/24", "100.64.3.0/24", "100.64.4.0/24"},
         {},
         {"100.64.1.0/24", "100.64.2.0/23", "100.64.4.0/24"}},
        {"merge cascades after a drop",
         {"5.0.0.0/10", "5.64.0.0/11", "5.64.1.0/24", "5.96.0.0/11", "5.128.0.0/9"},
         {},
         {"5.0.0.0/8"}},
        {"families apart, IPv4 first",
         {"1.0.0.0/24"},
         {"2001:db8::/48", "2001:db8:1::/48", "::ffff:1.0.1.0/120"},
         {"1.0.0.0/24", "::ffff:1.0.1.0/120", "2001:db8::/47"}},
        {"IPv6 in the IPv4 list still counts",
         {"2001:db8::/33"},
         {"2001:db8:8000::/33"},
         {"2001:db8::/32"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(routes(c.v4, c.v6).Prefixes()), c.want) << c.name;
    }
}

TEST(DirectRoutes, Codec) {
    auto r = routes({"5.0.0.0/16"}, {"2a01::/32"});
    // The second argument is nanoseconds: 375'000'000 comes out as .375 in the text.
    r.BuiltAt = base::Time::fromUnix(1'796'529'600, 375'000'000);
    auto text = toJSON(r);
    EXPECT_EQ(text, R"({"version":1,"countryCode":"IR","builtAt":"2026-12-06T04:00:00.375Z",)"
                    R"("ipv4":["5.0.0.0/16"],"ipv6":["2a01::/32"]})");
    auto back = decodeDirectRoutes(*base::json::parse(text));
    ASSERT_TRUE(back);
    // Equality covers BuiltAt too, so the fraction of a second has to survive the round trip.
    EXPECT_EQ(*back, r);
    EXPECT_FALSE(decodeDirectRoutes(*base::json::parse(R"({"version":"3"})")));
    EXPECT_FALSE(decodeDirectRoutes(*base::json::parse(R"({"builtAt":"today"})")));
}

// The baseline shipped in the desktop program is already in final form: sorted,
// non-overlapping, merged, so Prefixes gives it back entry for entry.
TEST(DirectRoutes, BaselineIsItsOwnPrefixList) {
    std::ifstream in(OVRIN_SOURCE_DIR "/cmd/zizerovu/assets/direct-routes.json", std::ios::binary);
    ASSERT_TRUE(in) << "asset missing";
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    auto v = base::json::parse(text);
    ASSERT_TRUE(v) << v.error().message();
    auto r = decodeDirectRoutes(*v);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Valid());
    // Pinned to the asset's own version, so a new baseline needs this number changed with it.
    EXPECT_EQ(r->Version, 3);
    EXPECT_FALSE(r->BuiltAt.isZero());
    ASSERT_FALSE(r->IPv4.empty());
    ASSERT_FALSE(r->IPv6.empty());

    // IPv4 first, then IPv6, the order in which Prefixes sorts the two families.
    std::vector<std::string> entries = r->IPv4;
    entries.insert(entries.end(), r->IPv6.begin(), r->IPv6.end());
    auto got = texts(r->Prefixes());
    EXPECT_EQ(got.size(), entries.size());
    EXPECT_EQ(got, entries);
    // Prefixes pools both lists, so it would not notice an entry filed under the wrong family;
    // these loops do.
    for (const auto& p : r->IPv4) EXPECT_TRUE(base::Prefix::parse(p)->addr().is4()) << p;
    for (const auto& p : r->IPv6) EXPECT_TRUE(base::Prefix::parse(p)->addr().is6()) << p;
}
