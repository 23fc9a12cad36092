/*
 * Checks the base layer that the rest of the program builds on: errors, cancellation, time, text
 * encodings, IP addresses, text patterns, files and streams. The tests share no state and may run
 * in any order. Parsers are mostly driven with lists of accepted and refused text, and accepted
 * text is formatted again to pin down its one canonical form. The context and stream tests wait on
 * real clocks, and the file tests work in a randomly named temporary folder that they remove at
 * the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/netip.hpp"
#include "base/patterns.hpp"
#include "base/private.hpp"
#include "base/stream.hpp"
#include "base/time.hpp"

using namespace ovrin::base;
using namespace std::chrono_literals;

// Identity belongs to the error object and survives wrapping, while the text plays no part in it.
// Each wrap puts its own text and a colon in front, so the outermost step reads first.
TEST(Error, WrapJoinAndIdentity) {
    const Error invalid = Error::sentinel("invalid");
    Error other("invalid");
    Error wrapped = Error::wrap("start", Error::wrap("step", invalid));
    EXPECT_EQ(wrapped.message(), "start: step: invalid");
    EXPECT_TRUE(wrapped.is(invalid));
    EXPECT_FALSE(wrapped.is(other)) << "same text is not the same error";
    Error os = Error::os("open", ENOENT);
    // Both the identity check and osError look through the join and the wrap inside it, so the
    // ENOENT in the second branch is found. A join puts each message on its own line.
    Error joined = Error::join({other, Error::wrap("dial", os)});
    EXPECT_TRUE(joined.is(os));
    EXPECT_EQ(joined.osError(), ENOENT);
    EXPECT_EQ(joined.message(), "invalid\ndial: open: No such file or directory");
}

// The child's own limit is an hour, so only the parent's cancel can end it within the five seconds
// waited here.
TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
    auto [parent, cancel] = Context::withCancel(Context());
    auto [child, childCancel] = Context::withTimeout(parent, 1h);
    std::atomic<int> calls = 0;
    // The registration has to stay in a variable: once it is destroyed the callback is dropped and
    // the count would stay at 0.
    auto reg = child.onDone([&] { ++calls; });
    EXPECT_FALSE(child.done());
    std::jthread t([&] { cancel(); });
    EXPECT_TRUE(child.waitFor(5s));
    // A waiter may wake before the callback has run. Joining first means cancel() has returned, so
    // the count read below is final.
    t.join();
    EXPECT_TRUE(child.err()->is(kCanceled));
    EXPECT_EQ(calls, 1);
    childCancel();  // a second cancel changes nothing
    EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineFiresAndIsInherited) {
    auto [parent, cancel] = Context::withTimeout(Context(), 50ms);
    auto [child, c2] = Context::withTimeout(parent, 1h);
    // A child can't outlive its parent: it asks for an hour but takes over the parent's earlier
    // limit of 50 ms, and then ends with the deadline error, not the cancel error.
    EXPECT_EQ(child.deadline(), parent.deadline());
    child.wait();
    EXPECT_TRUE(child.err()->is(kDeadlineExceeded));
    // A context made from a finished parent is finished at once.
    auto [late, c3] = Context::withCancel(parent);
    EXPECT_TRUE(late.done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
    auto [ctx, cancel] = Context::withCancel(Context());
    bool ran = false;
    {
        // The registration dies at the end of this inner block, before the cancel, and that takes
        // the callback out of the context.
        auto reg = ctx.onDone([&] { ran = true; });
    }
    cancel();
    EXPECT_FALSE(ran);
}

// Formatting drops trailing zeros of the fraction, so .500000000 becomes .5, and keeps the offset
// as it was given. Lower-case t and z are read but written as capitals.
TEST(Time, RFC3339RoundTrip) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"2026-12-20T10:00:00Z", "2026-12-20T10:00:00Z"},
        {"2026-12-20T10:00:00.500000000Z", "2026-12-20T10:00:00.5Z"},
        {"2026-12-20T10:00:00.123456789+03:30", "2026-12-20T10:00:00.123456789+03:30"},
        {"2024-02-29T23:59:59.000000001-08:00", "2024-02-29T23:59:59.000000001-08:00"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2026-12-20t10:00:00z", "2026-12-20T10:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = parseRFC3339(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(formatRFC3339(*t), c.out);
    }
    EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
    // The same instant under two offsets: 10:00 at +03:30 is 06:30 in UTC, so the Unix seconds
    // agree.
    EXPECT_EQ(parseRFC3339("2026-12-20T10:00:00+03:30")->unix,
              parseRFC3339("2026-12-20T06:30:00Z")->unix);
    // Refused in turn: a space for the T, a day February lacks, no offset, an empty fraction, ten
    // fraction digits where nine is the limit, hour 24, an offset without its colon, and trailing
    // text.
    for (auto bad : {"2026-12-20 10:00:00Z", "2026-02-30T00:00:00Z", "2026-12-20T10:00:00",
                     "2026-12-20T10:00:00.Z", "2026-12-20T10:00:00.1234567891Z",
                     "2026-12-20T24:00:00Z", "2026-12-20T10:00:00+0330", "2026-12-20T10:00:00Zx"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

// All three date forms of HTTP are read, with the two-digit year 94 taken as 1994, but only the
// first is written. The weekday must fit the date: 6 November 1994 was a Sunday, so the same date
// with Mon is refused.
TEST(Time, HTTPDateForms) {
    const int64_t want = 784111777;  // 1994-11-06T08:49:37Z
    for (auto s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                   "Sun Nov  6 08:49:37 1994"}) {
        auto t = parseHTTPDate(s);
        ASSERT_TRUE(t) << s;
        EXPECT_EQ(t->unix, want) << s;
    }
    for (auto bad : {"Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                     "06 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT", ""})
        EXPECT_FALSE(parseHTTPDate(bad)) << bad;
    EXPECT_EQ(formatHTTPDate(Time::fromUnix(want)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Time, ArithmeticAndMillis) {
    // Nanoseconds count forward from the second even before 1970: -1 ms is second -1 plus
    // 999,000,000 ns, that is -1000 + 999.
    Time t = Time::fromUnixMillis(-1);
    EXPECT_EQ(t.unix, -1);
    EXPECT_EQ(t.nanos, 999000000);
    EXPECT_EQ(t.unixMillis(), -1);
    Time u = t.add(1500ms);
    EXPECT_EQ(u - t, 1500ms);
    EXPECT_TRUE(t.before(u));
    EXPECT_EQ(t.in(3600), t) << "offset does not change the instant";
}

TEST(Encoding, Base64Kinds) {
    // These 24 bits split into the values 62, 63, 60 and 1. The first two are exactly where the
    // alphabets differ: + and / in the standard one, - and _ in the URL one.
    std::string data = "\xfb\xff\x01";
    EXPECT_EQ(base64Encode(data, Base64::Std), "+/8B");
    EXPECT_EQ(base64Encode(data, Base64::Url), "-_8B");
    EXPECT_EQ(base64Encode("ab", Base64::Std), "YWI=");
    EXPECT_EQ(base64Encode("ab", Base64::UrlRaw), "YWI");
    EXPECT_EQ(base64Decode("YWI=", Base64::Std), Bytes({'a', 'b'}));
    EXPECT_EQ(base64Decode("YWI", Base64::UrlRaw), Bytes({'a', 'b'}));
    // Decoding is strict: padding must be present or absent as the kind says, the other alphabet's
    // characters and spaces are refused, and a lone character holds six bits, too few for a byte.
    for (auto [text, kind] : std::vector<std::pair<std::string, Base64>>{{"YWI", Base64::Std},
                                                                         {"YWI=", Base64::UrlRaw},
                                                                         {"-_8B", Base64::Std},
                                                                         {"+/8B", Base64::Url},
                                                                         {"YW I=", Base64::Std},
                                                                         {"Y", Base64::StdRaw},
                                                                         {"Y===", Base64::Std}})
        EXPECT_FALSE(base64Decode(text, kind)) << text;
}

TEST(Encoding, RandomIdsAreBase32) {
    auto a = randomId(), b = randomId();
    EXPECT_TRUE(isBase32Id(a)) << a;
    EXPECT_NE(a, b);
    // The last character is the digit 1, which base32 leaves out: its alphabet is A to Z and 2 to
    // 7.
    EXPECT_FALSE(isBase32Id("ABCDEFGHIJKLMNOPQRSTUVWXY1"));
    EXPECT_EQ(base32Encode(asBytes("foobar")), "MZXW6YTBOI");
}

// The canonical text shortens the longest run of zero groups, and the first one when two are
// equally long. A single zero group is written out, so 1:2:3:4:5:6:7:: becomes 1:2:3:4:5:6:7:0.
TEST(NetIP, ParseAndCanonicalText) {
    struct Case {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"01.2.3.4", nullptr},
        {"1.2.3", nullptr},
        {"256.1.1.1", nullptr},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {"12345::", nullptr},
        {"fe80::1%", nullptr},
    };
    for (const auto& c : cases) {
        auto a = Addr::parse(c.in);
        if (!c.out) {
            EXPECT_FALSE(a) << c.in;
            continue;
        }
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->toString(), c.out) << c.in;
    }
    auto mapped = *Addr::parse("::ffff:10.0.0.1");
    EXPECT_TRUE(mapped.is4In6());
    EXPECT_EQ(mapped.unmap(), *Addr::parse("10.0.0.1"));
    // An IPv4 address mapped into IPv6 is a different value from the plain one, so code that
    // compares them must call unmap first.
    EXPECT_NE(mapped, *Addr::parse("10.0.0.1"));
}

TEST(NetIP, Prefixes) {
    EXPECT_EQ(Prefix::parse("10.1.2.3/8")->masked().toString(), "10.0.0.0/8");
    // Parsing keeps the host bits; only masked() clears them.
    EXPECT_EQ(Prefix::parse("10.1.2.3/8")->toString(), "10.1.2.3/8");
    for (auto bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "fe80::1%eth0/64", "::/129", "x/1"})
        EXPECT_FALSE(Prefix::parse(bad)) << bad;
    auto p = *Prefix::parse("192.168.0.0/16");
    EXPECT_TRUE(p.contains(*Addr::parse("192.168.255.1")));
    EXPECT_FALSE(p.contains(*Addr::parse("192.169.0.1")));
    // A mapped address is outside an IPv4 prefix even when its last 32 bits would fit.
    EXPECT_FALSE(p.contains(*Addr::parse("::ffff:192.168.0.1")));
    EXPECT_TRUE(p.overlaps(*Prefix::parse("192.168.4.0/24")));
    EXPECT_FALSE(p.overlaps(*Prefix::parse("10.0.0.0/8")));
    EXPECT_EQ(AddrPort::parse("[2001:db8::1]:51820")->toString(), "[2001:db8::1]:51820");
    EXPECT_EQ(AddrPort::parse("1.2.3.4:0")->port(), 0);
    // Brackets are required around IPv6 and refused around IPv4, and a port must lie in 0 to
    // 65535.
    for (auto bad : {"1.2.3.4", "[1.2.3.4]:80", "::1:80", "1.2.3.4:65536", "1.2.3.4:-1"})
        EXPECT_FALSE(AddrPort::parse(bad)) << bad;
}

TEST(Patterns, WholeTextOnly) {
    EXPECT_TRUE(patterns::identifier(std::string(64, 'a')));
    EXPECT_FALSE(patterns::identifier(std::string(65, 'a')));
    EXPECT_FALSE(patterns::identifier("a b"));
    EXPECT_TRUE(patterns::hostName("api.example.com"));
    EXPECT_FALSE(patterns::hostName("-api.example.com"));
    EXPECT_FALSE(patterns::hostName("api.example.com."));
    EXPECT_TRUE(patterns::hostName("a"));
    EXPECT_TRUE(patterns::uuid("123e4567-e89b-12d3-A456-426614174000"));
    EXPECT_FALSE(patterns::uuid("123e4567e89b12d3a456426614174000"));
    EXPECT_TRUE(patterns::path("/"));
    EXPECT_FALSE(patterns::path("/a b"));
    EXPECT_TRUE(patterns::shortId(""));
    // An empty short id is allowed, but an odd number of digits, capitals and 18 digits are not.
    EXPECT_FALSE(patterns::shortId("0"));
    EXPECT_FALSE(patterns::shortId("AB"));
    EXPECT_FALSE(patterns::shortId("000000000000000000"));
    EXPECT_TRUE(patterns::fingerprint("chrome"));
    EXPECT_FALSE(patterns::fingerprint("c"));
    EXPECT_TRUE(patterns::country("IR"));
    EXPECT_FALSE(patterns::country("ir"));
    EXPECT_TRUE(patterns::networkLabel("AS1234567890"));
    EXPECT_FALSE(patterns::networkLabel("AS"));
    // A trailing newline counts as part of the text, which an end-of-line match could let through.
    EXPECT_FALSE(patterns::networkLabel("other\n"));
    // Linear matching: a megabyte of input is refused quickly, without deep recursion.
    EXPECT_FALSE(patterns::hostName(std::string(1 << 20, 'a') + "-"));
}

TEST(File, AtomicWriteReplacesWhole) {
    auto dir = std::filesystem::temp_directory_path() / ("ovrin-file-" + randomId());
    std::filesystem::create_directories(dir);
    auto p = dir / "state.json";
    ASSERT_TRUE(writeFile(p, "first"));
    ASSERT_TRUE(writeFile(p, "second"));
    EXPECT_EQ(*readFile(p), "second");
    // Only the target is left behind, no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // A write does not create the missing parent folder; it fails.
    EXPECT_FALSE(writeFile(dir / "missing" / "x", "data"));

    // What a write killed half-way leaves is swept; nothing else is.
    for (auto name : {".state.json.ABCDEFGH23.tmp", ".state.json.short.tmp",
                      ".other.ABCDEFGH23.tmp", "state.json.ABCDEFGH23.tmp"})
        ASSERT_TRUE(writeFile(dir / name, "x"));
    // Just the first name goes: it has the leading dot, this target's name and a random part. The
    // others have a different middle part, belong to another target, or lack the dot.
    removeStaleTemps(p);
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"state.json", ".state.json.short.tmp",
                                           ".other.ABCDEFGH23.tmp", "state.json.ABCDEFGH23.tmp"}));
    std::filesystem::remove_all(dir);
}

TEST(NoFollowFile, RestartsAndRefusesMissingFilesAndFolders) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("ovrin-nofollow-" + randomId());
    fs::create_directories(dir);
    auto p = dir / "installer.exe";
    auto read = [](const fs::path& at) -> Result<std::string> {
        auto f = NoFollowFile::open(at);
        if (!f) return fail(f.error());
        std::string out;
        uint8_t buf[3];  // small, so reading takes several calls
        for (;;) {
            auto n = f->read(buf);
            if (!n) return fail(n.error());
            // A count of zero marks the end of the file here, unlike FdStream, which reports its
            // end as an error.
            if (*n == 0) return out;
            out.append(reinterpret_cast<char*>(buf), *n);
        }
    };
    {
        auto f = NoFollowFile::create(p);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(f->write(asBytes("a first attempt")));
        // Restart must empty the file as well as rewind it; rewinding alone would leave "wholest
        // attempt".
        ASSERT_TRUE(f->restart());
        ASSERT_TRUE(f->write(asBytes("whole")));
        ASSERT_TRUE(f->sync());
    }
    EXPECT_EQ(*read(p), "whole");
    // Made again: emptied.
    ASSERT_TRUE(NoFollowFile::create(p));
    EXPECT_EQ(*read(p), "");

    auto missing = NoFollowFile::open(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().osError(), ENOENT);
    EXPECT_FALSE(NoFollowFile::open(dir));

    fs::remove_all(dir);
}

TEST(FdStream, ReadWriteEndAndDeadline) {
    auto sv = socketPair();
    ASSERT_TRUE(sv) << sv.error().message();
    FdStream a(sv->first), b(sv->second);
    ASSERT_TRUE(a.write(asBytes("ping")));
    uint8_t buf[16];
    auto n = b.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(asText(std::span(buf, *n)), "ping");
    // Nothing to read: the deadline ends the wait.
    b.setDeadline(SteadyClock::now() + 50ms);
    auto r = b.read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kDeadlineExceeded));
    // The deadline is a fixed moment that has already passed, so it must be lifted or the next
    // read would report it again instead of the end of the stream.
    b.setDeadline(std::nullopt);
    ASSERT_TRUE(a.closeWrite());
    auto end = b.read(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(kEndOfStream));
}
