/*
 * Tests the framing, the record codecs, the validity rules and Call. The framing and Call tests
 * talk over a real socket pair, with a second thread wherever one side could block on the other;
 * the record tests work on strings and structs alone. Expected JSON is compared as exact text, so
 * member order and left-out members are part of what is checked.
 */
#include "ipc/ipc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/encoding.hpp"

using namespace ovrin;
using namespace ovrin::ipc;

namespace {

// Two connected stream ends, each owning one descriptor of the pair. Tests build a new Pair for
// each case because a connection that was closed or half read cannot serve the next one.
struct Pair {
    std::unique_ptr<base::FdStream> client, server;
    Pair() {
        auto sv = base::socketPair();
        EXPECT_TRUE(sv);
        client = std::make_unique<base::FdStream>(sv->first);
        server = std::make_unique<base::FdStream>(sv->second);
    }
};

// A Start that passes the rules in Valid, for tests to alter. Account and Prefs are filled by
// position, so this depends on the field order in records.hpp.
Start validStart() {
    Start s;
    s.Config = R"({"locationId":"x"})";
    s.Account = {"device-1", "token-1", std::vector<uint8_t>(32, 7)};
    s.Prefs = {"auto", true, false, false};
    s.Country = "IR";
    s.Networks = {{"wifi", "AS1234"}};
    return s;
}

// The request's JSON with an "ack" sized so the encoding is exactly n bytes.
Request sized(size_t n) {
    // The one-byte ack matters, since encode leaves out an empty one and the member's own overhead
    // would be missed. Here the encoding is 30 bytes, so the overhead is 29 and n = 1048575 gives
    // an ack of 1048546 bytes. n must be above 29.
    Request r{1, "state"};
    r.Ack = "x";
    size_t base = encode(r).size() - 1;
    r.Ack = std::string(n - base, 'x');
    return r;
}

}  // namespace

// With its line feed the first message is exactly kMaxMessage bytes and must pass; one byte more
// must be refused before anything is sent.
TEST(Framing, SizeLimitBothWays) {
    Pair p;
    Request big = sized(kMaxMessage - 1);
    ASSERT_EQ(encode(big).size(), kMaxMessage - 1);
    // Written from another thread because a message of this size may not fit the socket's buffer,
    // and the write could then wait for a reader that has not started.
    std::jthread writer([&] { ASSERT_TRUE(Write(*p.client, big)); });
    Request got;
    ASSERT_TRUE(Read(*p.server, got));
    EXPECT_EQ(got.Ack, big.Ack);
    // The writer must be done with the client end before this thread writes to it.
    writer.join();

    Request tooBig = sized(kMaxMessage);
    auto st = Write(*p.client, tooBig);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kInvalid));
    // Nothing was written: the other end sees the end of the stream at once.
    ASSERT_TRUE(p.client->closeWrite());
    uint8_t b[1];
    auto r = p.server->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::kEndOfStream));
}

// Sends literal bytes and checks where reading stops. The last two cases are well-formed JSON that
// fails in decoding: an array instead of an object, and a version given as a string.
TEST(Framing, ReadNeedsTheLineFeedAndStopsThere) {
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"{\"v\":1,\"op\":\"state\"}", false},                         // half-closed without LF
        {"{\"v\":1,\"op\":\"state\"}\n{garbage", true},                // after the LF: not decoded
        {"{\"v\":1,\"op\":\"state\",\"extra\":{\"z\":[1]}}\n", true},  // unknown members
        {"{\"v\":1,\"op\":\"state\"\n}", false},                       // LF cuts the document
        {"[1]\n", false},
        {"{\"v\":\"1\"}\n", false},
    };
    for (const auto& c : cases) {
        Pair p;
        ASSERT_TRUE(p.client->write(base::asBytes(c.bytes)));
        // Ends the stream, so the case without a line feed fails at once instead of leaving Read
        // waiting for more.
        ASSERT_TRUE(p.client->closeWrite());
        Request r;
        EXPECT_EQ(Read(*p.server, r).has_value(), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(r.Op, "state");
        }
    }
    // A stream that never ends a line within the limit is refused.
    Pair p;
    // Reading gives up after kMaxMessage bytes, 10 short of what is sent, so the write may fail
    // and its result is ignored.
    std::jthread writer([&] {
        std::string junk(kMaxMessage + 10, 'a');
        (void)p.client->write(base::asBytes(junk));
    });
    Request r;
    EXPECT_FALSE(Read(*p.server, r));
    // Frees the writer if it is still blocked on unread bytes. The thread is joined before p is
    // destroyed, so without this the join could hang.
    p.server->close();
}

TEST(Framing, AnyNumberIsAVersion) {
    // Numbers past the integer types are versions we do not speak, so the
    // service can answer them; a version that is no number breaks the record.
    struct Case {
        std::string bytes;
        bool ok;
        // Expected version after decoding, 0 where the number is no 64-bit integer. 4294967297 is
        // 2^32 + 1, which cut to 32 bits would pass for version 1.
        int64_t v;
    } cases[] = {
        {"{\"v\":4294967297,\"op\":\"state\"}\n", true, 4294967297},
        {"{\"v\":9223372036854775807,\"op\":\"state\"}\n", true, INT64_MAX},
        {"{\"v\":9223372036854775808,\"op\":\"state\"}\n", true, 0},
        {"{\"v\":-1,\"op\":\"state\"}\n", true, -1},
        {"{\"v\":1.5,\"op\":\"state\"}\n", true, 0},
        {"{\"v\":1e300,\"op\":\"state\"}\n", true, 0},
        {"{\"v\":true,\"op\":\"state\"}\n", false, 0},
    };
    for (const auto& c : cases) {
        Pair p;
        // The write side can stay open because each case ends in a line feed.
        ASSERT_TRUE(p.client->write(base::asBytes(c.bytes)));
        Request r;
        ASSERT_EQ(Read(*p.server, r).has_value(), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(r.V, c.v) << c.bytes;
        }
    }
}

TEST(Records, RoundTripKeepsRawConfig) {
    Request q{1, "start"};
    q.Ack = "AAAA";
    q.Start = validStart();
    // 1.50 shows that numbers in Config are carried as text: parsing and printing them again would
    // give 1.5.
    q.Start->Config = "{ \"locationId\" : \"x\",\n  \"n\": 1.50 }";
    // Filled by position, so moving a field in Auto changes what this sets.
    q.Start->Auto = Auto{"st-1", "", true, false, 1700000000, ""};
    std::string text = encode(q);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto v = base::json::parse(text);
    ASSERT_TRUE(v);
    auto back = decodeRequest(*v);
    ASSERT_TRUE(back) << back.error().message();
    // Raw JSON is passed on as it came, only without the whitespace between its
    // tokens: a pretty-printed connect result must not break the line framing.
    EXPECT_EQ(back->Start->Config, R"({"locationId":"x","n":1.50})");
    EXPECT_EQ(back->Start->Account, q.Start->Account);
    EXPECT_EQ(back->Start->Auto, q.Start->Auto);
    // Also covers the fields not compared above, such as Prefs and Networks.
    EXPECT_EQ(encode(*back), text);
}

TEST(Records, StateEncodingLeavesOutEmptyMembers) {
    State s{1};
    s.Build = "1.0.4";
    s.Run = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    s.Status = "disconnected";
    // up and down are written even at 0, while the unset members, such as city and batch, are
    // missing.
    EXPECT_EQ(
        encode(s),
        R"({"v":1,"build":"1.0.4","run":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","status":"disconnected","up":0,"down":0})");
    // Given with "fa" first but expected with "en" first, since the map sorts its keys.
    s.City = {{"fa", "تهران"}, {"en", "Tehran"}};
    // The offset and the fraction .25 must come back as written, not converted to UTC or padded.
    s.ConnectedAt = *base::parseRFC3339("2026-12-20T10:00:00.25+03:30");
    s.Batch = Batch{"B1"};
    s.Batch->Configs = {R"({"a":1})"};
    auto out = encode(s);
    EXPECT_NE(out.find(R"("city":{"en":"Tehran","fa":"تهران"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("connectedAt":"2026-12-20T10:00:00.25+03:30")"), std::string::npos);
    EXPECT_NE(out.find(R"("batch":{"id":"B1","configs":[{"a":1}]})"), std::string::npos);
    auto back = decodeState(*base::json::parse(out));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Batch->Configs, s.Batch->Configs);
    // Configs alone make a batch count as filled; an ID alone, as in the next line, does not.
    EXPECT_FALSE(Empty(*back->Batch));
    EXPECT_TRUE(Empty(Batch{"B2"}));
}

// Each case makes one change to a valid Start, so a case that passes points at the rule that no
// longer holds.
TEST(Records, StartValidity) {
    EXPECT_TRUE(Valid(validStart()));
    // Sizes sit right next to their limits: 129 against 128, 1025 against 1024, 4001 against 4000,
    // and a key of 31 bytes where 32 are needed.
    std::vector<std::pair<const char*, std::function<void(Start&)>>> cases = {
        {"space in deviceId", [](Start& s) { s.Account.DeviceID = "dev 1"; }},
        {"empty deviceId", [](Start& s) { s.Account.DeviceID = ""; }},
        {"129-byte deviceId", [](Start& s) { s.Account.DeviceID = std::string(129, 'd'); }},
        {"1025-byte token", [](Start& s) { s.Account.ConnectToken = std::string(1025, 't'); }},
        {"31-byte key", [](Start& s) { s.Account.PrivateKey.resize(31); }},
        {"protocol case", [](Start& s) { s.Prefs.Protocol = "WireGuard"; }},
        {"country case", [](Start& s) { s.Country = "ir"; }},
        {"four networks",
         [](Start& s) {
             // The fourth entry needs an unaccepted key, as there are only three accepted ones and
             // a map holds each once.
             s.Networks = {
                 {"wifi", "other"}, {"cellular", "other"}, {"other", "other"}, {"x", "other"}};
         }},
        {"network key",
         [](Start& s) {
             s.Networks = {{"ethernet", "other"}};
         }},
        {"network label",
         [](Start& s) {
             s.Networks = {{"wifi", "AS"}};
         }},
        {"auto stealth 65", [](Start& s) { s.Auto = Auto{std::string(65, 'a')}; }},
        {"auto stealthUntil", [](Start& s) { s.Auto = Auto{.StealthUntil = -1}; }},
        {"lastGood", [](Start& s) { s.Hosts.LastGood = "-bad.example"; }},
        {"routes TR",
         [](Start& s) { s.Routes = connect::DirectRoutes{.Version = 1, .CountryCode = "TR"}; }},
        {"routes v0",
         [](Start& s) { s.Routes = connect::DirectRoutes{.Version = 0, .CountryCode = "IR"}; }},
        {"routes 4001",
         [](Start& s) {
             s.Routes = connect::DirectRoutes{.Version = 1, .CountryCode = "IR"};
             s.Routes->IPv4.assign(4001, "10.0.0.0/24");
         }},
    };
    for (auto& [name, change] : cases) {
        Start s = validStart();
        change(s);
        EXPECT_FALSE(Valid(s)) << name;
    }
    Start ok = validStart();
    // An Auto without any names is valid, and 4000 routes is the largest list allowed.
    ok.Auto = Auto{.MoveBack = true};
    ok.Routes = connect::DirectRoutes{.Version = 1, .CountryCode = "IR"};
    ok.Routes->IPv4.assign(4000, "10.0.0.0/24");
    EXPECT_TRUE(Valid(ok));
    EXPECT_TRUE(Valid(std::optional<Auto>{}));
}

TEST(Call, AnswersAndRefusals) {
    struct Case {
        // The last answer's version is 2^64 + 1, which would wrap to 1 in 64 bits; it has to be
        // refused, not taken for the right version.
        std::string answer;
        bool ok;
        std::string error;
    } cases[] = {
        {R"({"v":1,"status":"disconnected"})", true, ""},
        {R"({"v":1,"error":"busy","status":"connected"})", true, "busy"},
        {R"({"v":1,"error":"invalid","status":"disconnected"})", false, ""},
        {R"({"v":2,"status":"disconnected"})", false, ""},
        {R"({"v":18446744073709551617,"status":"disconnected"})", false, ""},
    };
    for (const auto& c : cases) {
        Pair p;
        // The answering side needs its own thread because Call does not return until the answer
        // has arrived.
        std::jthread server([&] {
            Request got;
            ASSERT_TRUE(Read(*p.server, got));
            EXPECT_EQ(got.V, 1) << "Call sets the version";
            ASSERT_TRUE(writeMessage(*p.server, c.answer));
        });
        // Version 0 is passed on purpose: the server thread expects 1, which shows that Call
        // overwrites it.
        auto st = Call(*p.client, Request{0, "state"});
        server.join();
        ASSERT_EQ(st.has_value(), c.ok) << c.answer;
        if (st) {
            EXPECT_EQ(st->Error, c.error);
        } else {
            EXPECT_TRUE(st.error().is(kInvalid));
        }
        EXPECT_EQ(p.client->fd(), -1) << "the connection is closed";
    }
}
