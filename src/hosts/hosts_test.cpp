/*
 * Checks the host-list code from JSON text up to the request loop: codecs, list validity,
 * signatures, the accept and fetch rules, host order and how Do moves between hosts. Time rules
 * get a fixed `now` and Do gets a scripted sender that records its calls, so results depend on
 * neither the clock nor the network. The rule tests are tables whose row name is printed on
 * failure. Many rows sit exactly on a boundary or differ from a neighbour in one value, so
 * changing a shared fixture date can make a row test a different rule.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.hpp"
#include "hosts/send.hpp"
#include "hosts/testing/signer.hpp"

using namespace ovrin;
using namespace ovrin::hosts;
using namespace std::chrono_literals;
using base::Time;

namespace {

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 literals.
Time at(std::string_view s) {
    return *base::parseRFC3339(s);
}

using hosts::testing::Signer;

// Shared by the codec, validity, signature and order tests. The order test relies on the expiry
// lying after its December 2026 `now`, and on the two hosts staying in this sequence.
List sampleList() {
    return List{7,
                at("2026-12-01T00:00:00Z"),
                at("2027-03-01T00:00:00Z"),
                {"a.example.com", "b.example.com"}};
}

}  // namespace

TEST(hostsCodec, RoundTripsAndLeavesOutEmpty) {
    State empty;
    EXPECT_EQ(toJSON(empty), "{}");
    // The half second and the +01:00 offset are deliberate: the expected text below has both, so
    // formatting must keep the offset as given and not convert to UTC.
    State s{sampleList(), "a.example.com", at("2026-12-20T10:00:00.5+01:00")};
    std::string text = toJSON(s);
    EXPECT_EQ(
        text,
        R"({"list":{"v":7,"issuedAt":"2026-12-01T00:00:00Z","expiresAt":"2027-03-01T00:00:00Z",)"
        R"("hosts":[{"host":"a.example.com"},{"host":"b.example.com"}]},)"
        R"("lastGood":"a.example.com","lastGoodAt":"2026-12-20T10:00:00.5+01:00"})");
    auto back = parseState(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);

    // Member names match in any case, and the unknown "x" and "list2" are skipped. The null array
    // element still takes a place and decodes to an empty host, because parsing does not apply
    // Valid.
    auto loose = parseState(
        R"({"LIST":{"V":2,"Hosts":[{"HOST":"x.io"},null],"x":1},"list2":0,"lastGood":null})");
    ASSERT_TRUE(loose) << loose.error().message();
    ASSERT_TRUE(loose->List);
    EXPECT_EQ(loose->List->V, 2);
    EXPECT_EQ(loose->List->Hosts, (std::vector<std::string>{"x.io", ""}));

    // One wrong shape each: a fractional version, a host given as a bare string where an object is
    // needed, an unreadable time, and an array in place of the list object. An error inside the
    // list fails the whole state.
    for (auto bad : {R"({"list":{"v":1.5}})", R"({"list":{"hosts":["x.io"]}})",
                     R"({"lastGoodAt":"yesterday"})", R"({"list":[]})"})
        EXPECT_FALSE(parseState(bad)) << bad;

    // The envelope's fields stay as base64 text here; decoding them is left to Verify.
    auto env = parseEnvelope(R"({"payload":"cA","signature":"c2ln","keyId":"k2026c"})");
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, (Envelope{"cA", "c2ln", "k2026c"}));
}

TEST(hostsValid, HostCountAndNames) {
    auto with = [](std::vector<std::string> hosts) {
        List l = sampleList();
        l.Hosts = std::move(hosts);
        return l;
    };
    EXPECT_TRUE(Valid(sampleList()));
    // The limit is inclusive, so 64 passes and 65 fails. Repeating one name is enough because
    // Valid does not look for duplicates; Order drops those later.
    EXPECT_TRUE(Valid(with(std::vector<std::string>(64, "h.example.com"))));
    EXPECT_FALSE(Valid(with(std::vector<std::string>(65, "h.example.com"))));
    EXPECT_FALSE(Valid(with({})));
    EXPECT_FALSE(Valid(with({"ok.example.com", "under_score.example.com"})));
    EXPECT_FALSE(Valid(with({"-lead.example.com"})));
    EXPECT_FALSE(Valid(std::optional<List>{}));
}

TEST(hostsVerify, SignatureOverPayloadTextAsReceived) {
    Signer signer, other;
    // "AAAA" is good base64 but gives just 3 bytes, so that key id is found and then refused by
    // the 32-byte length check.
    KeyTable keys{{"k2026c", signer.publicKey()}, {"short", "AAAA"}};
    std::string listJSON = toJSON(sampleList());
    std::string raw = base::base64Encode(listJSON, base::Base64::UrlRaw);
    // Base64 needs padding only when the byte count is not a multiple of 3, so at most one blank
    // is added: a length of 150 would become 151 and end in "==".
    std::string spaced = listJSON;  // trailing blanks are still valid JSON
    while (spaced.size() % 3 == 0) spaced += ' ';
    std::string paddedList = base::base64Encode(spaced, base::Base64::Url);
    ASSERT_EQ(paddedList.back(), '=') << "fixture must carry padding";
    // An Ed25519 signature is 64 bytes, and 64 leaves a remainder of 1 when divided by 3, so
    // re-encoding with padding turns 86 characters into 88.
    std::string paddedSig = base::base64Encode(
        *base::base64Decode(signer.sign(raw), base::Base64::UrlRaw), base::Base64::Url);
    ASSERT_EQ(paddedSig.back(), '=');

    struct Case {
        const char* name;
        std::string payload, signature, keyID;
        bool ok;
    };
    std::string tampered = raw;
    // Swaps one character for another from the base64 alphabet, so the text can still be decoded
    // and the row fails on the signature, not on the encoding.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    // Correctly signed below, so the underscore in the host name is what gets it refused: a good
    // signature does not replace the Valid check.
    std::string invalid =
        base::base64Encode(R"({"v":1,"hosts":[{"host":"bad_host"}]})", base::Base64::UrlRaw);
    std::string notJSON = base::base64Encode("not json", base::Base64::UrlRaw);
    // Each failing row breaks one step of Verify. The two padded payload rows show that the
    // signature covers the text including its "=", and the "K2026C" row that key ids, unlike host
    // names, are compared with case.
    Case cases[] = {
        {"unpadded", raw, signer.sign(raw), "k2026c", true},
        {"padded signature", raw, paddedSig, "k2026c", true},
        {"padded payload signed padded", paddedList, signer.sign(paddedList), "k2026c", true},
        {"padded payload signed without padding", paddedList,
         signer.sign(paddedList.substr(0, paddedList.find('='))), "k2026c", false},
        {"unknown key id", raw, signer.sign(raw), "k2026x", false},
        {"key id differs in case", raw, signer.sign(raw), "K2026C", false},
        {"other key", raw, other.sign(raw), "k2026c", false},
        {"short key", raw, signer.sign(raw), "short", false},
        {"tampered payload", tampered, signer.sign(raw), "k2026c", false},
        {"signature not base64", raw, "!!" + signer.sign(raw), "k2026c", false},
        {"signed list not valid", invalid, signer.sign(invalid), "k2026c", false},
        {"signed payload not JSON", notJSON, signer.sign(notJSON), "k2026c", false},
        {"empty", "", "", "", false},
    };
    for (const auto& c : cases) {
        auto l = Verify(c.payload, c.signature, c.keyID, keys);
        EXPECT_EQ(l.has_value(), c.ok) << c.name;
        // The padded payload row is left out of this comparison and is judged by has_value alone.
        if (l && c.payload == raw) {
            EXPECT_EQ(*l, sampleList()) << c.name;
        }
    }
}

TEST(hostsAccept, NewerAndUnexpiredOnly) {
    Time now = at("2026-12-20T00:00:00Z");
    auto list = [](int64_t v, const char* issued, const char* expires) {
        return std::optional<List>(List{v, at(issued), at(expires), {"a.io"}});
    };
    // The rows vary around version 5 issued on 10 December. The version decides first, so version
    // 6 wins although it was issued in January, and version 4 loses although it was issued later.
    auto cur = list(5, "2026-12-10T00:00:00Z", "2027-01-01T00:00:00Z");
    // In the "expires now" row the expiry equals `now`, which already counts as expired. In the
    // last row a later expiry alone does not make a list newer.
    struct Case {
        const char* name;
        std::optional<List> incoming, current;
        bool want;
    } cases[] = {
        {"none", std::nullopt, cur, false},
        {"no current", list(1, "2026-01-01T00:00:00Z", "2026-12-21T00:00:00Z"), std::nullopt, true},
        {"expires now", list(9, "2026-12-19T00:00:00Z", "2026-12-20T00:00:00Z"), std::nullopt,
         false},
        {"higher version", list(6, "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"), cur, true},
        {"lower version issued later", list(4, "2026-12-19T00:00:00Z", "2027-06-01T00:00:00Z"), cur,
         false},
        {"equal version, later issue", list(5, "2026-12-11T00:00:00Z", "2027-01-01T00:00:00Z"), cur,
         true},
        {"equal version and issue", list(5, "2026-12-10T00:00:00Z", "2027-05-01T00:00:00Z"), cur,
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(Accept(c.incoming, c.current, now), c.want) << c.name;
}

TEST(hostsDue, VersionsAndSpacing) {
    Time now = at("2026-12-20T12:00:00Z");
    auto list = [](int64_t v, const char* expires) {
        return std::optional<List>(List{v, at("2026-01-01T00:00:00Z"), at(expires), {"a.io"}});
    };
    // `since` is the age of the last fetch, subtracted from `now` in the loop. With version 6 held
    // and 7 advertised, an untried 7 is due after 1h, but once tried it waits until 24h have
    // passed. The near expiry is 20.5 days away, inside the 30-day window, so there the age of 48h
    // or 23h decides.
    struct Case {
        const char* name;
        int64_t advertised, tried;
        base::Duration since;
        std::optional<List> current;
        bool want;
    } cases[] = {
        {"new version never tried", 7, 6, 1h, list(6, "2027-06-01T00:00:00Z"), true},
        {"tried 2h ago", 7, 7, 2h, list(6, "2027-06-01T00:00:00Z"), false},
        {"tried 25h ago", 7, 7, 25h, list(6, "2027-06-01T00:00:00Z"), true},
        {"no list, advertised 1", 1, 0, 1h, std::nullopt, true},
        {"nothing advertised, no list", 0, 0, 100h, std::nullopt, false},
        {"current, far expiry", 6, 6, 48h, list(6, "2027-06-01T00:00:00Z"), false},
        {"current, near expiry, stale", 6, 6, 48h, list(6, "2027-01-10T00:00:00Z"), true},
        {"current, near expiry, fresh", 6, 6, 23h, list(6, "2027-01-10T00:00:00Z"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Due(c.advertised, c.tried, now.add(-c.since), now, c.current), c.want) << c.name;
    // The advertised version has been tried already, so the result rests on staleness alone: a
    // zero fetch time lies far more than 24h back.
    EXPECT_TRUE(Due(7, 7, Time{}, now, list(6, "2027-06-01T00:00:00Z")))
        << "never fetched is stale";
}

TEST(hostsOrder, LastGoodListFallbacks) {
    Time now = at("2026-12-20T12:00:00Z");
    // The second fallback repeats a list host in capitals, so it shows up in a result only when
    // the list itself is skipped.
    std::vector<std::string> fallbacks{"fb1.example.net", "A.EXAMPLE.COM"};
    State s{sampleList(), "B.Example.com", now.add(-59min)};
    EXPECT_EQ(Order(s, now, fallbacks),
              (std::vector<std::string>{"B.Example.com", "a.example.com", "fb1.example.net"}))
        << "LastGood first in its own spelling, list host in other case not repeated";

    // Two minutes older than before, which crosses the one-hour limit. "B.Example.com" loses its
    // place, and the list's own spelling of that host appears instead.
    s.LastGoodAt = now.add(-61min);
    EXPECT_EQ(Order(s, now, fallbacks),
              (std::vector<std::string>{"a.example.com", "b.example.com", "fb1.example.net"}))
        << "stale LastGood is not put first";

    // An expiry equal to `now` drops the list. LastGood is fresh again and is used although no
    // list or fallback names it.
    s.List->ExpiresAt = now;
    s.LastGoodAt = now;
    s.LastGood = "other.example.org";
    EXPECT_EQ(Order(s, now, fallbacks),
              (std::vector<std::string>{"other.example.org", "fb1.example.net", "A.EXAMPLE.COM"}))
        << "expired list skipped";

    // An empty state leaves just the fallbacks. The two-argument Order takes them from
    // deployment(), so this holds only while that has the same fallbacks as the built-in one.
    EXPECT_EQ(Order(State{}, now), builtInDeployment().Fallbacks);
    EXPECT_EQ(builtInDeployment().Keys.size(), 2u);
    EXPECT_EQ(builtInDeployment().Resolvers.size(), 2u);
}

TEST(hostsUnreached, KeepsTextAndIdentity) {
    base::Error cause("dial tcp: connection refused");
    auto u = Unreached(cause);
    EXPECT_EQ(u.message(), cause.message());
    EXPECT_TRUE(u.is(cause));
    EXPECT_TRUE(IsUnreached(u));
    // The mark must survive further wrapping, since IsUnreached walks the whole chain of causes.
    EXPECT_TRUE(IsUnreached(base::Error::wrap("send", u)));
    EXPECT_FALSE(IsUnreached(cause));
    EXPECT_FALSE(IsUnreached(base::Error::wrap("send", cause)));
}

TEST(hostsDo, PassesAndStops) {
    struct Call {
        std::string host, hint;
    };
    // A scripted sender: per host, either a status or an error (unreached or not).
    struct Script {
        // Keys are the bare host for the plain pass, pinned or not, and "host@resolver" for a
        // resolver pass, so one host can fail plainly and answer through a resolver. A status
        // entry wins over an error entry.
        std::map<std::string, int> status;
        std::map<std::string, bool> unreached;  // host -> error marks Unreached
        std::vector<Call> calls;
        // The returned function holds a pointer to this Script, so the Script must outlive it and
        // stay where it is.
        Sender sender() {
            return [this](const base::Context&, const std::string& host, const Request&,
                          const std::string& hint) -> base::Result<Response> {
                calls.push_back({host, hint});
                std::string key = hint.empty() || hint[0] == '=' ? host : host + "@" + hint;
                if (auto it = status.find(key); it != status.end()) return Response{it->second};
                base::Error e("fail " + key);
                // A false entry acts like no entry: the error is returned unmarked, as if the host
                // had been reached.
                if (unreached.count(key) && unreached[key]) return base::fail(Unreached(e));
                return base::fail(e);
            };
        }
    };
    std::vector<std::string> hosts{"a.io", "b.io"};
    std::vector<std::string> resolvers{"1.1.1.1", "9.9.9.9"};
    base::Context ctx;
    Request post{"POST", "/v1/connect"};
    Request get{"GET", "/v1/hosts"};

    {  // Any status is an answer, even for POST.
        Script s{{{"a.io", 500}}};
        auto r = Do(ctx, hosts, std::nullopt, resolvers, s.sender(), post);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Resp.Status, 500);
        EXPECT_EQ(r->Host, "a.io");
        EXPECT_EQ(s.calls.size(), 1u);
    }
    {  // Unreachable first host: POST moves on.
        Script s{{{"b.io", 200}}, {{"a.io", true}}};
        auto r = Do(ctx, hosts, std::nullopt, resolvers, s.sender(), post);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Host, "b.io");
    }
    {  // Reached but broken: POST stops, GET goes on through the resolver passes.
        Script s{{{"a.io@9.9.9.9", 200}}, {{"a.io", false}}};
        auto r = Do(ctx, hosts, std::nullopt, resolvers, s.sender(), post);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "fail a.io");
        EXPECT_EQ(s.calls.size(), 1u);
        // The POST recorded one call; without this the count and indexes below would be off by
        // one.
        s.calls.clear();
        r = Do(ctx, hosts, std::nullopt, resolvers, s.sender(), get);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Host, "a.io");
        ASSERT_EQ(s.calls.size(), 5u);
        EXPECT_EQ(s.calls[2].hint, "1.1.1.1");
        EXPECT_EQ(s.calls[4].hint, "9.9.9.9");
    }
    {  // Everything fails: the last error; no resolver passes when none are given.
        Script s;
        auto r = Do(ctx, hosts, std::nullopt, {}, s.sender(), get);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "fail b.io");
    }
    {  // Pinned addresses: only pinned hosts in the plain pass, hinted "=addr".
        // The plain pass skips the unpinned a.io, making one call, and both resolver passes try
        // both hosts: 1 + 2 * 2 = 5 calls.
        Script s{{}, {{"a.io", true}}};
        Pinned pins{{"b.io", "192.0.2.7"}};
        auto r = Do(ctx, hosts, pins, resolvers, s.sender(), get);
        ASSERT_FALSE(r);
        ASSERT_EQ(s.calls.size(), 5u);
        EXPECT_EQ(s.calls[0].host, "b.io");
        EXPECT_EQ(s.calls[0].hint, "=192.0.2.7");
        EXPECT_EQ(s.calls[1].hint, "1.1.1.1");

        // The pin names a host outside the list and resolvers are off, so the sender is not called
        // and the sentinel error comes back.
        Script none;
        r = Do(ctx, hosts, Pinned{{"c.io", "192.0.2.8"}}, false, none.sender(), get);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(kNoHosts));
        EXPECT_EQ(r.error().message(), "no hosts");
        EXPECT_TRUE(none.calls.empty());
    }
    {  // A done context stops even a GET after an unreached host.
        auto [c, cancel] = base::Context::withCancel(ctx);
        Script s{{{"b.io", 200}}, {{"a.io", true}}};
        // Cancels before the scripted result is returned. Without the context check, Do would go
        // on to b.io and get its 200.
        Sender send = [&, inner = s.sender()](const base::Context& cx, const std::string& h,
                                              const Request& q, const std::string& hint) {
            cancel();
            return inner(cx, h, q, hint);
        };
        auto r = Do(c, hosts, std::nullopt, resolvers, send, get);
        ASSERT_FALSE(r);
        EXPECT_EQ(s.calls.size(), 1u);
    }
}
