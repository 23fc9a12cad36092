/*
 * Exercises the connect result from JSON text to verdict, then the two decisions declared in
 * order.hpp: which steps to try and how to react to a self check. The result tests start from one
 * valid JSON fixture, which full() parses afresh for the caller. The validation table edits such a
 * copy and compares the verdict of Validate with the expected one, so a case means something only
 * while the unedited fixture stays valid. Step ordering and self-check outcomes are tables too,
 * with inputs and expected output side by side and the case named in the failure message.
 */
#include "connect/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "connect/order.hpp"

using namespace ovrin;
using namespace ovrin::connect;

namespace {

// A result carrying all three engine records, each valid.
constexpr std::string_view kFull = R"({
  "machineId": "m-1", "locationId": "fra_2", "kind": "normal", "countryCode": "DE",
  "city": {"en": "Frankfurt", "fa": "فرانکفورت"},
  "protocolOrder": [{"protocol": "wireguard"}, {"protocol": "vless-reality", "transport": "raw"}],
  "wireguard": {
    "address": "10.64.0.7/32", "dns": ["10.64.0.1", "1.1.1.1"], "mtu": 1420,
    "peerPublicKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
    "endpoint": "203.0.113.9:51820", "allowedIPs": ["0.0.0.0/0", "::/0"],
    "persistentKeepalive": 25},
  "tovo": {"dns": ["1.1.1.1"], "outbound": {
    "settings": {"vnext": [{"address": "198.51.100.4", "port": 443,
      "users": [{"id": "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "flow": "xtls-rprx-vision"}]}]},
    "streamSettings": {"network": "raw", "security": "reality", "realitySettings": {
      "serverName": "www.example.com", "fingerprint": "chrome",
      "password": "ZGScZ6dfftiwzP0kbNRrw4M9qmv2dKb4dD2-l9ZRyyL",
      "shortId": "0a1b", "spiderX": "/"}}}},
  "tovoXhttp": {"dns": ["9.9.9.9"], "outbound": {
    "settings": {"vnext": [{"address": "2001:db8::4", "port": 8443,
      "users": [{"id": "0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", "flow": ""}]}]},
    "streamSettings": {"network": "xhttp", "security": "reality",
      "xhttpSettings": {"path": "/up", "mode": "packet-up"},
      "realitySettings": {"serverName": "cdn.example.org", "fingerprint": "firefox",
        "password": "ZGScZ6dfftiwzP0kbNRrw4M9qmv2dKb4dD2-l9ZRyyL", "shortId": "", "spiderX": ""}}}}
})";

// ParseConnect includes Validate, so the fixture has passed the rules too. The result is returned
// by value, leaving callers free to edit it without touching one another.
ConnectResult full() {
    auto r = ParseConnect(kFull);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
}

// Besides giving the verdict, this checks that a rejection carries kConfigNotUsable, so the
// invalid rows of the validation table test the error's identity as well.
bool usable(const ConnectResult& r) {
    auto st = Validate(r);
    if (!st) {
        EXPECT_TRUE(st.error().is(kConfigNotUsable)) << st.error().message();
    }
    return st.has_value();
}

}  // namespace

// Reads members at different depths of the fixture, then relies on a round trip to cover those not
// named one by one.
TEST(ConnectResult, DecodesEveryMember) {
    auto r = full();
    EXPECT_EQ(r.MachineID, "m-1");
    EXPECT_EQ(r.City.at("fa"), "فرانکفورت");
    EXPECT_EQ(r.Order, (std::vector<Step>{kWireGuardStep, kRealityRawStep}));
    // ASSERT rather than EXPECT, because the lines below dereference these optionals and must not
    // run if one is empty.
    ASSERT_TRUE(r.WireGuard && r.Tovo && r.TovoXhttp);
    EXPECT_EQ(r.WireGuard->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(r.WireGuard->PersistentKeepalive, 25);
    const auto& user = r.Tovo->Outbound.Settings.Vnext.at(0).Users.at(0);
    EXPECT_EQ(user.Flow, "xtls-rprx-vision");
    EXPECT_EQ(r.TovoXhttp->Outbound.Settings.Vnext.at(0).Port, 8443);
    ASSERT_TRUE(r.TovoXhttp->Outbound.Stream.XHTTP);
    EXPECT_EQ(r.TovoXhttp->Outbound.Stream.XHTTP->Mode, "packet-up");
    // The raw record has no xhttpSettings, and the optional must stay empty: tovoRules refuses a
    // raw stream that has it.
    EXPECT_FALSE(r.Tovo->Outbound.Stream.XHTTP);
    EXPECT_EQ(r.Tovo->Outbound.Stream.Reality.ShortID, "0a1b");

    // Our own encoding reads back to the same record.
    auto again = ParseConnect(toJSON(r));
    // Reading back goes through ParseConnect, so the encoded text must satisfy the rules as well
    // as the decoder.
    ASSERT_TRUE(again) << again.error().message();
    // The defaulted comparison covers the members of the nested records too, so one that encode
    // forgets shows up here if the fixture gives it a value other than its default.
    EXPECT_EQ(*again, r);
}

// The tovoXhttp record is needed for success: WireGuard is null and tovo is missing, so without it
// Validate would find no engine record. City and protocolOrder are also missing, which shows that
// both may be left out.
TEST(ConnectResult, LenientDecoding) {
    // Names match without regard to case, unknown members are ignored, a null
    // record is absent.
    auto r = ParseConnect(R"({"MACHINEID":"m","LocationId":"l","kind":"stealth","countrycode":"NL",
        "extra":{"x":[1,2]},"wireguard":null,
        "TOVOXHTTP":)" + toJSON(*full().TovoXhttp) +
                          "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->MachineID, "m");
    EXPECT_EQ(r->CountryCode, "NL");
    EXPECT_FALSE(r->WireGuard);
    EXPECT_TRUE(r->TovoXhttp);
}

// Inputs that fail in the parser or a decoder, before Validate runs. Several would break the rules
// as well: {"kind":1} has no machine id. If the decoder let the wrong type through, Validate would
// answer with the sentinel and the test would fail.
TEST(ConnectResult, DecodeErrorsAreNotTheSentinel) {
    // The two adjacent literals in the middle join into {"mtu":1}x, a complete value followed by
    // stray text. The later entries are valid JSON with a wrong type: a number for a string, a
    // quoted number, an object for a list, and a fraction for an integer.
    for (std::string_view bad :
         {"", "{", "[]",
          R"({"mtu":1})"
          "x",
          R"({"kind":1})", R"({"wireguard":{"mtu":"1420"}})", R"({"city":{"en":1}})",
          R"({"protocolOrder":{}})", R"({"wireguard":{"mtu":1.5}})"}) {
        auto r = ParseConnect(bad);
        // Must stop the test here, since error() may be read only when the result holds one.
        ASSERT_FALSE(r) << bad;
        EXPECT_FALSE(r.error().is(kConfigNotUsable)) << bad << ": " << r.error().message();
    }
}

// Checks both sides of the limit with the same content, so length is the one thing that differs.
TEST(ConnectResult, SizeCap) {
    std::string text(kFull);
    // Guards the unsigned subtraction below, which would wrap to a huge count if the fixture
    // outgrew the limit.
    ASSERT_LT(text.size(), kMaxConnectBytes);
    // JSON allows trailing spaces, so the padding changes the length and not the meaning.
    std::string exact = text + std::string(kMaxConnectBytes - text.size(), ' ');
    // The literal pins the limit: changing kMaxConnectBytes fails here instead of passing
    // unnoticed.
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_TRUE(ParseConnect(exact));
    auto over = ParseConnect(exact + " ");
    ASSERT_FALSE(over);
    // At 65537 bytes the text is still valid JSON; the sentinel shows that the size check refused
    // it, not the parser.
    EXPECT_TRUE(over.error().is(kConfigNotUsable));
}

// A table of edits to the valid fixture. Limits are mostly tested from both sides, such as MTU 575
// and 576 or 1500 and 1501, so an off-by-one in a comparison flips a row. When adding a rule, add
// a row that breaks that rule and no other; otherwise an older check may reject the record first
// and hide a missing one.
TEST(ConnectResult, Validation) {
    using Edit = std::function<void(ConnectResult&)>;
    // Wraps an edit of one record as an edit of the whole result, so a row touches just the part
    // it concerns. The inner function is captured by value because it is a temporary that is gone
    // by the time the loop calls the Edit. The dereference relies on the fixture carrying all
    // three records.
    auto wg = [](auto f) -> Edit { return [f](ConnectResult& r) { f(*r.WireGuard); }; };
    auto raw = [](auto f) -> Edit { return [f](ConnectResult& r) { f(*r.Tovo); }; };
    auto xh = [](auto f) -> Edit { return [f](ConnectResult& r) { f(*r.TovoXhttp); }; };
    // The explicit reference return type matters: a plain lambda would deduce a value, and edits
    // would go to a copy and be lost.
    auto server = [](Tovo& t) -> VlessServer& { return t.Outbound.Settings.Vnext.at(0); };
    auto user = [&](Tovo& t) -> VlessUser& { return server(t).Users.at(0); };
    auto reality = [](Tovo& t) -> RealitySettings& { return t.Outbound.Stream.Reality; };
    // Keys run from l0 to l16, at most three bytes each, so the key and value limits hold and the
    // count of 17 is the one broken rule.
    std::map<std::string, std::string> city17;
    for (int i = 0; i < 17; ++i) city17["l" + std::to_string(i)] = "x";

    // The edit is applied to a fresh fixture, and valid is the verdict expected afterwards.
    struct Case {
        const char* name;
        Edit edit;
        bool valid;
    };
    // The first row makes no edit. If it fails, the fixture itself is at fault and the rows
    // expecting rejection prove nothing.
    const Case cases[] = {
        {"as given", [](ConnectResult&) {}, true},
        {"only wireguard", [](ConnectResult& r) { r.Tovo.reset(), r.TovoXhttp.reset(); }, true},
        {"only tovoXhttp", [](ConnectResult& r) { r.WireGuard.reset(), r.Tovo.reset(); }, true},
        {"no engine record",
         [](ConnectResult& r) { r.WireGuard.reset(), r.Tovo.reset(), r.TovoXhttp.reset(); }, false},
        {"kind disagrees with records", [](ConnectResult& r) { r.Kind = "stealth"; }, true},
        {"steps without records",
         [](ConnectResult& r) {
             // TovoXhttp remains, which satisfies the need for one engine record. The order then
             // names WireGuard although its record is gone, and that is accepted.
             r.WireGuard.reset(), r.Tovo.reset();
             r.Order = {kWireGuardStep};
         },
         true},
        {"machine id too long", [](ConnectResult& r) { r.MachineID = std::string(65, 'a'); },
         false},
        {"location id empty", [](ConnectResult& r) { r.LocationID.clear(); }, false},
        {"location id with dot", [](ConnectResult& r) { r.LocationID = "a.b"; }, false},
        {"kind upper case", [](ConnectResult& r) { r.Kind = "Normal"; }, false},
        {"country lower case", [](ConnectResult& r) { r.CountryCode = "de"; }, false},
        {"17 cities", [&](ConnectResult& r) { r.City = city17; }, false},
        {"city key of 8 bytes", [](ConnectResult& r) { r.City["zh-Hant1"] = "x"; }, true},
        {"city key of 9 bytes", [](ConnectResult& r) { r.City["zh-Hant12"] = "x"; }, false},
        {"city value of 65 bytes", [](ConnectResult& r) { r.City["en"] = std::string(65, 'x'); },
         false},
        {"four known steps",
         [](ConnectResult& r) {
             // Repeating WireGuard keeps all four steps known, so the row can fail only on the
             // limit of three.
             r.Order = {kWireGuardStep, kRealityRawStep, kRealityXhttpStep, kWireGuardStep};
         },
         false},
        {"alias step",
         [](ConnectResult& r) {
             // An empty transport is accepted for vless-reality; the Steps table below shows it
             // being resolved to raw.
             r.Order = {{"vless-reality", ""}};
         },
         true},
        {"unknown transport",
         [](ConnectResult& r) {
             r.Order = {{"vless-reality", "grpc"}};
         },
         false},
        {"wireguard with transport",
         [](ConnectResult& r) {
             // "raw" is valid for vless-reality but not here, so protocol and transport must be
             // judged as a pair.
             r.Order = {{"wireguard", "raw"}};
         },
         false},

        {"wg address /24", wg([](WireGuard& w) { w.Address = "10.64.0.0/24"; }), false},
        {"wg address bare", wg([](WireGuard& w) { w.Address = "10.64.0.7"; }), false},
        {"wg address IPv6 /128", wg([](WireGuard& w) { w.Address = "fd00::7/128"; }), false},
        {"wg mtu 575", wg([](WireGuard& w) { w.MTU = 575; }), false},
        {"wg mtu 576", wg([](WireGuard& w) { w.MTU = 576; }), true},
        {"wg mtu 1500", wg([](WireGuard& w) { w.MTU = 1500; }), true},
        {"wg mtu 1501", wg([](WireGuard& w) { w.MTU = 1501; }), false},
        {"wg keepalive -1", wg([](WireGuard& w) { w.PersistentKeepalive = -1; }), false},
        {"wg keepalive 600", wg([](WireGuard& w) { w.PersistentKeepalive = 600; }), true},
        {"wg keepalive 601", wg([](WireGuard& w) { w.PersistentKeepalive = 601; }), false},
        {"wg no allowed IPs", wg([](WireGuard& w) { w.AllowedIPs.clear(); }), false},
        {"wg 16 allowed IPs", wg([](WireGuard& w) { w.AllowedIPs.assign(16, "10.0.0.0/8"); }),
         true},
        {"wg 17 allowed IPs", wg([](WireGuard& w) { w.AllowedIPs.assign(17, "10.0.0.0/8"); }),
         false},
        {"wg allowed IP without length", wg([](WireGuard& w) { w.AllowedIPs = {"10.0.0.1"}; }),
         false},
        {"wg endpoint host name", wg([](WireGuard& w) { w.Endpoint = "vpn.example.com:51820"; }),
         false},
        {"wg endpoint port 0", wg([](WireGuard& w) { w.Endpoint = "203.0.113.9:0"; }), false},
        {"wg endpoint without port", wg([](WireGuard& w) { w.Endpoint = "203.0.113.9"; }), false},
        {"wg endpoint IPv6", wg([](WireGuard& w) { w.Endpoint = "[2001:db8::1]:51820"; }), true},
        {"wg endpoint with zone", wg([](WireGuard& w) { w.Endpoint = "[fe80::1%eth0]:51820"; }),
         false},
        {"wg key unpadded", wg([](WireGuard& w) { w.PeerPublicKey.pop_back(); }), false},
        {"wg key of 30 bytes",
         wg([](WireGuard& w) { w.PeerPublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"; }),
         false},
        {"wg dns empty", wg([](WireGuard& w) { w.DNS.clear(); }), false},
        {"wg dns 4", wg([](WireGuard& w) { w.DNS.assign(4, "1.1.1.1"); }), true},
        {"wg dns 5", wg([](WireGuard& w) { w.DNS.assign(5, "1.1.1.1"); }), false},
        {"wg dns IPv6", wg([](WireGuard& w) { w.DNS = {"2606:4700::1111"}; }), false},
        {"wg dns mapped", wg([](WireGuard& w) { w.DNS = {"::ffff:1.1.1.1"}; }), false},
        {"wg dns leading zero", wg([](WireGuard& w) { w.DNS = {"1.1.1.01"}; }), false},

        {"tovo dns empty", raw([](Tovo& t) { t.DNS.clear(); }), false},
        {"tovo dns 5", raw([](Tovo& t) { t.DNS.assign(5, "1.1.1.1"); }), false},
        {"tovoXhttp dns IPv6", xh([](Tovo& t) { t.DNS = {"::1"}; }), false},
        {"two servers", raw([&](Tovo& t) { t.Outbound.Settings.Vnext.push_back(server(t)); }),
         false},
        {"no server", raw([](Tovo& t) { t.Outbound.Settings.Vnext.clear(); }), false},
        {"two users", raw([&](Tovo& t) { server(t).Users.push_back(user(t)); }), false},
        {"server loopback", raw([&](Tovo& t) { server(t).Address = "127.0.0.1"; }), false},
        {"server loopback v6", xh([&](Tovo& t) { server(t).Address = "::1"; }), false},
        {"server mapped loopback", raw([&](Tovo& t) { server(t).Address = "::ffff:127.0.0.2"; }),
         false},
        {"server host name", raw([&](Tovo& t) { server(t).Address = "vpn.example.com"; }), false},
        {"server with zone", xh([&](Tovo& t) { server(t).Address = "fe80::1%eth0"; }), false},
        {"port 0", raw([&](Tovo& t) { server(t).Port = 0; }), false},
        {"port 65535", raw([&](Tovo& t) { server(t).Port = 65535; }), true},
        {"port 65536", raw([&](Tovo& t) { server(t).Port = 65536; }), false},
        {"user id not a uuid",
         raw([&](Tovo& t) { user(t).ID = "0f8e4a2c1b3d4e5f8a9b0c1d2e3f4a5b"; }), false},
        {"raw network in tovoXhttp", xh([](Tovo& t) { t.Outbound.Stream.Network = "raw"; }), false},
        {"tcp network", raw([](Tovo& t) { t.Outbound.Stream.Network = "tcp"; }), false},
        {"security tls", raw([](Tovo& t) { t.Outbound.Stream.Security = "tls"; }), false},
        {"raw empty flow", raw([&](Tovo& t) { user(t).Flow.clear(); }), true},
        {"raw other flow", raw([&](Tovo& t) { user(t).Flow = "direct"; }), false},
        {"raw with xhttpSettings", raw([](Tovo& t) {
             // This path and mode would pass in an xhttp record, so the presence of the settings
             // is what gets refused.
             t.Outbound.Stream.XHTTP = XHTTPSettings{"/x", "auto"};
         }),
         false},
        {"xhttp with flow", xh([&](Tovo& t) { user(t).Flow = "xtls-rprx-vision"; }), false},
        {"xhttp without settings", xh([](Tovo& t) { t.Outbound.Stream.XHTTP.reset(); }), false},
        {"xhttp bad path", xh([](Tovo& t) { t.Outbound.Stream.XHTTP->Path = "up"; }), false},
        {"xhttp mode stream-one", xh([](Tovo& t) { t.Outbound.Stream.XHTTP->Mode = "stream-one"; }),
         true},
        {"xhttp mode unknown", xh([](Tovo& t) { t.Outbound.Stream.XHTTP->Mode = "stream"; }),
         false},
        {"password std base64", raw([&](Tovo& t) {
             // The same 32 bytes as the fixture in standard base64: "+" replaces "-" and a "=" is
             // added. The next row keeps the URL-safe alphabet and adds just the padding, which
             // isolates that rule.
             reality(t).Password = "ZGKkS1nbmssjvI9qbAKac6S3ler8sHq2jR3+e7GAnrM=";
         }),
         false},
        {"password padded", raw([&](Tovo& t) { reality(t).Password += "="; }), false},
        {"password of 31 bytes",
         raw([&](Tovo& t) { reality(t).Password = "ZGSnS1jikhifjN4mrREkj7F9yqa0dUp5dK6-t5PJra"; }),
         false},
        {"server name with space", raw([&](Tovo& t) { reality(t).ServerName = "a b"; }), false},
        {"server name empty", raw([&](Tovo& t) { reality(t).ServerName.clear(); }), false},
        {"fingerprint upper case", raw([&](Tovo& t) { reality(t).Fingerprint = "Chrome"; }), false},
        {"short id of 16 digits", raw([&](Tovo& t) { reality(t).ShortID = "0123456789abcdef"; }),
         true},
        {"short id odd", raw([&](Tovo& t) { reality(t).ShortID = "abc"; }), false},
        {"short id upper case", raw([&](Tovo& t) { reality(t).ShortID = "AB"; }), false},
        {"short id of 18 digits", raw([&](Tovo& t) { reality(t).ShortID = "0123456789abcdef01"; }),
         false},
        {"spider path without slash", raw([&](Tovo& t) { reality(t).SpiderX = "x"; }), false},
    };
    for (const auto& c : cases) {
        // Parsed anew for each row; a shared record would pile up edits, and after the first
        // invalid one the later rows would fail for the wrong reason.
        auto r = full();
        c.edit(r);
        EXPECT_EQ(usable(r), c.valid) << c.name;
    }
}

// Covers how Steps combines four inputs. Under "normal", a named preference yields one fixed step
// and overrides both the given order and the remembered step. Otherwise the given order is used,
// or a default for the kind if it is empty, and the remembered step is moved to the front if the
// list has it.
TEST(Steps, Order) {
    // The short form of the raw step. It must come out as kRealityRawStep, whether it stands in
    // the order or is the remembered step.
    const Step alias{"vless-reality", ""};
    // The members up to remembered are the arguments of Steps in call order; want and fixed are
    // the two parts of its result.
    struct Case {
        const char* name;
        std::string kind, preferred;
        std::vector<Step> order;
        // An empty pair of braces in a row leaves this without a value, meaning nothing is
        // remembered.
        std::optional<Step> remembered;
        std::vector<Step> want;
        bool fixed;
    };
    // Two rows worth tracing. Order raw, wireguard, xhttp, wireguard with wireguard remembered:
    // the first match, at index 1, moves to the front, raw and xhttp shift back by one, and the
    // second wireguard stays last. Empty order under "stealth" with xhttp remembered: the default
    // raw, xhttp is filled in first and then reordered to xhttp, raw. Filling in after reordering
    // would leave raw in front.
    const Case cases[] = {
        {"normal wireguard",
         "normal",
         "wireguard",
         {kRealityXhttpStep},
         kRealityXhttpStep,
         {kWireGuardStep},
         true},
        {"normal vless", "normal", "vless-reality", {kWireGuardStep}, {}, {kRealityRawStep}, true},
        {"stealth ignores preference",
         "stealth",
         "wireguard",
         {},
         {},
         {kRealityRawStep, kRealityXhttpStep},
         false},
        {"normal default", "normal", "auto", {}, {}, {kWireGuardStep, kRealityRawStep}, false},
        {"odd kind default", "", "auto", {}, {}, {kWireGuardStep, kRealityRawStep}, false},
        {"remembered moves first",
         "normal",
         "auto",
         {kWireGuardStep, kRealityRawStep},
         kRealityRawStep,
         {kRealityRawStep, kWireGuardStep},
         false},
        {"alias normalised", "normal", "auto", {alias}, {}, {kRealityRawStep}, false},
        {"remembered alias",
         "stealth",
         "auto",
         {kRealityXhttpStep, kRealityRawStep},
         alias,
         {kRealityRawStep, kRealityXhttpStep},
         false},
        {"remembered first already",
         "normal",
         "auto",
         {kRealityRawStep, kWireGuardStep, kRealityRawStep},
         kRealityRawStep,
         {kRealityRawStep, kWireGuardStep, kRealityRawStep},
         false},
        {"first match moves, others keep order",
         "stealth",
         "auto",
         {kRealityRawStep, kWireGuardStep, kRealityXhttpStep, kWireGuardStep},
         kWireGuardStep,
         {kWireGuardStep, kRealityRawStep, kRealityXhttpStep, kWireGuardStep},
         false},
        {"remembered not in list",
         "normal",
         "auto",
         {kWireGuardStep},
         kRealityXhttpStep,
         {kWireGuardStep},
         false},
        {"remembered applies to default",
         "stealth",
         "auto",
         {},
         kRealityXhttpStep,
         {kRealityXhttpStep, kRealityRawStep},
         false},
    };
    for (const auto& c : cases) {
        auto got = Steps(c.kind, c.preferred, c.order, c.remembered);
        // Compares the whole list, so sequence, duplicates and length all count.
        EXPECT_EQ(got.steps, c.want) << c.name;
        EXPECT_EQ(got.fixed, c.fixed) << c.name;
    }
}

// An empty transport is left out of the text rather than written as an empty string, hence the
// single member for WireGuard.
TEST(Steps, Codec) {
    EXPECT_EQ(toJSON(kWireGuardStep), R"({"protocol":"wireguard"})");
    EXPECT_EQ(toJSON(kRealityXhttpStep), R"({"protocol":"vless-reality","transport":"xhttp"})");
}

// Covers how SelfCheck turns an error code and two flags into an action and a code to report. The
// outcome depends on the combination, so most codes appear under more than one setting of the
// flags.
TEST(SelfCheck, Outcomes) {
    // The first three members are the arguments of SelfCheck in call order. An empty code stands
    // for a check that reported no error code.
    struct Case {
        std::string code;
        bool answered, counts;
        CheckOutcome want;
    };
    // In these rows the revoked and blocked codes stop at once when answered, even if counts is
    // false. SESSION_REVOKED without an answer gives None, so the code matters only with answered
    // set. Codes are case-sensitive: "session_revoked" is treated like the unlisted MACHINE_FULL.
    // For such codes counts decides: true stops with SERVER_UNREACHABLE, false does nothing. An
    // empty code that is answered and counts leads to Reconnect instead.
    const Case cases[] = {
        {"UNAUTHENTICATED", true, true, {Check::Stop, "TOKEN_INVALID"}},
        {"SESSION_REVOKED", true, false, {Check::Stop, "TOKEN_INVALID"}},
        {"ACCOUNT_BLOCKED", true, false, {Check::Stop, "ACCOUNT_BLOCKED"}},
        {"", true, true, {Check::Reconnect, ""}},
        {"", true, false, {Check::None, ""}},
        {"", false, false, {Check::None, ""}},
        {"", false, true, {Check::Stop, "SERVER_UNREACHABLE"}},
        {"session_revoked", true, true, {Check::Stop, "SERVER_UNREACHABLE"}},
        {"SESSION_REVOKED", false, false, {Check::None, ""}},
        {"MACHINE_FULL", true, false, {Check::None, ""}},
        {"MACHINE_FULL", true, true, {Check::Stop, "SERVER_UNREACHABLE"}},
    };
    for (const auto& c : cases) {
        // Codes repeat between rows, so the message prints both flags to identify the failing one.
        EXPECT_EQ(SelfCheck(c.code, c.answered, c.counts), c.want)
            << c.code << " answered=" << c.answered << " counts=" << c.counts;
    }
}
