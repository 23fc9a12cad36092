/*
 * Pins down the kind lists, remembered steps, reports and idle check at a fixed instant, kNow, so
 * ages and limits can be hit to the nanosecond. Tests build entries with times relative to kNow,
 * run an operation and compare the returned value; several also check that the source list stayed
 * as it was. The codec tests compare exact JSON text, so member order counts, and then decode it
 * again.
 */
#include "connect/auto.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "connect/config.hpp"

using namespace ovrin;
using namespace ovrin::connect;
using base::Time;
using namespace std::chrono_literals;

namespace {

// The second is 2027-01-15T08:00:00Z, which the JSON tests spell out; the extra 500 ns bring the
// nanos part into comparisons too.
const Time kNow = Time::fromUnix(1'800'000'000, 500);
constexpr auto kDay = std::chrono::hours(24);

Time ago(std::chrono::nanoseconds d) {
    return kNow.add(-d);
}

NetKind entry(std::string network, std::string kind, Time used) {
    NetKind e;
    e.Network = std::move(network);
    e.Kind = std::move(kind);
    e.Since = used;
    e.Used = used;
    return e;
}

std::vector<std::string> networks(const Kinds& k) {
    std::vector<std::string> out;
    for (const auto& e : k) out.push_back(e.Network);
    return out;
}

}  // namespace

TEST(NetworkKey, Form) {
    EXPECT_EQ(NetworkKey("wifi", ""), "wifi|none");
    EXPECT_EQ(NetworkKey("cellular", "AS44244"), "cellular|AS44244");
}

// Two of the seven go: at-limit is exactly 30 days old, and hold-over has a hold ending at kNow
// itself, which no longer pins. The rest come out unpinned first, each group by Used, so
// pinned-old at 400 days precedes hold-old at 40.
TEST(Kinds, PruningAgesOrdersAndCaps) {
    auto pinnedOld = entry("pinned-old", "stealth", ago(400 * kDay));
    pinnedOld.Pinned = true;
    auto holdOld = entry("hold-old", "stealth", ago(40 * kDay));
    holdOld.PinnedUntil = kNow.add(1ns);
    auto holdOver = entry("hold-over", "stealth", ago(40 * kDay));
    holdOver.PinnedUntil = kNow;  // not before it any more
    Kinds k{entry("b", "normal", ago(1h)),
            pinnedOld,
            entry("at-limit", "normal", ago(30 * kDay)),
            entry("inside", "normal", ago(30 * kDay - 1ns)),
            holdOld,
            holdOver,
            entry("a", "normal", ago(2h))};
    EXPECT_EQ(networks(k.pruned(kNow)),
              (std::vector<std::string>{"inside", "a", "b", "pinned-old", "hold-old"}));
    EXPECT_EQ(k.size(), 7u) << "input untouched";

    Kinds many;
    for (int i = 0; i < 51; ++i)
        many.push_back(entry("n" + std::to_string(i), "normal", ago(i * 1min)));
    auto p = many.pruned(kNow);
    ASSERT_EQ(p.size(), 50u);
    EXPECT_EQ(p.front().Network, "n49") << "the oldest unpinned entry went";

    // Fifty pinned entries, 100 days old, fill the cap. The fresh one sorts before them although
    // it is the newest, and is the one cut.
    Kinds pinned;
    for (int i = 0; i < 50; ++i) {
        auto e = entry("p" + std::to_string(i), "stealth", ago(100 * kDay));
        e.Pinned = true;
        pinned.push_back(e);
    }
    pinned.push_back(entry("fresh", "normal", kNow));
    p = pinned.pruned(kNow);
    ASSERT_EQ(p.size(), 50u);
    EXPECT_FALSE(Kinds(p).Get("fresh", kNow)) << "unpinned goes before pinned";
}

// Without an entry the kind rests on stealthUntil, whose end is exclusive: at that instant the
// answer is already normal. A zero time gives no default stealth, so there is nothing to move back
// from.
TEST(Kinds, KindAndMayMoveBack) {
    const Time until = kNow.add(1h);
    Kinds none;
    EXPECT_EQ(none.Kind("wifi|none", kNow, until), "stealth");
    EXPECT_EQ(none.Kind("wifi|none", until, until), "normal");
    EXPECT_EQ(none.Kind("wifi|none", kNow, Time{}), "normal");
    EXPECT_TRUE(none.MayMoveBack("wifi|none", kNow, until));
    EXPECT_FALSE(none.MayMoveBack("wifi|none", kNow, Time{}));

    // A stealth entry last moved back the given time ago; exactly 24 hours is enough, a minute
    // less is not.
    auto moved = [](std::chrono::nanoseconds since) {
        auto e = entry("n", "stealth", ago(1min));
        e.MovedAt = ago(since);
        return Kinds{e};
    };
    EXPECT_FALSE(moved(23h + 59min).MayMoveBack("n", kNow, {}));
    EXPECT_TRUE(moved(24h).MayMoveBack("n", kNow, {}));

    auto e = entry("n", "stealth", ago(1min));
    EXPECT_TRUE(Kinds{e}.MayMoveBack("n", kNow, {}));
    EXPECT_FALSE(Kinds{entry("n", "normal", kNow)}.MayMoveBack("n", kNow, until))
        << "an entry's own kind beats stealthUntil";
    auto pinned = e;
    pinned.PinnedUntil = kNow.add(1s);
    EXPECT_FALSE(Kinds{pinned}.MayMoveBack("n", kNow, {}));
    auto waiting = e;
    waiting.NextNormalTry = kNow.add(1ns);
    EXPECT_FALSE(Kinds{waiting}.MayMoveBack("n", kNow, {}));
    waiting.NextNormalTry = kNow;
    EXPECT_TRUE(Kinds{waiting}.MayMoveBack("n", kNow, {}));
}

TEST(Kinds, WithCreatesReplacesAndStampsUsed) {
    Kinds k{entry("a", "normal", ago(1h)), entry("b", "normal", ago(2h)),
            entry("a", "stealth", ago(3h))};
    // The 1 h entry is normal and its 3 h duplicate stealth. Starting from the former, Running
    // changes the kind and stamps Since; starting from the latter it would change nothing and
    // Since would stay 3 h old.
    auto next = k.With("a", "normal", kNow, Running("stealth", kNow));
    ASSERT_EQ(next.size(), 2u) << "one entry per network after an update";
    EXPECT_EQ(next.back().Network, "a");
    EXPECT_EQ(next.back().Kind, "stealth");
    EXPECT_EQ(next.back().Since, kNow)
        << "started from the newest duplicate, whose kind was normal";
    EXPECT_EQ(next.back().Used, kNow);

    // The default kind already equals the requested one, so set() does nothing here and Since
    // comes from creating the entry.
    auto fresh = Kinds{}.With("c", "stealth", kNow, Running("stealth", kNow));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0], entry("c", "stealth", kNow));
    EXPECT_EQ(k.size(), 3u) << "input untouched";
}

TEST(Kinds, BackFailedGrowsTheWait) {
    Kinds k{entry("n", "stealth", kNow)};
    // Backoff values 0 to 4 are used in turn; the fifth failure shows the wait staying at the last
    // slot while the counter goes on to 5.
    const std::chrono::hours want[] = {1 * kDay, 3 * kDay, 7 * kDay, 30 * kDay, 30 * kDay};
    for (int i = 0; i < 5; ++i) {
        // Each failure comes a minute later, which shows that the wait runs from the failure and
        // not from the previous NextNormalTry.
        Time t = kNow.add(i * 1min);
        k = k.With("n", "normal", t, BackFailed(t));
        EXPECT_EQ(k[0].NextNormalTry, t.add(want[i])) << "failure " << i + 1;
        EXPECT_EQ(k[0].Kind, "stealth");
    }
    EXPECT_EQ(k[0].Backoff, 5);

    // The loop left Used four minutes after kNow. The age is then negative, which is under the
    // limit, so the entry is still found.
    k = k.With("n", "stealth", kNow, MovedBack(kNow));
    EXPECT_EQ(k[0].Kind, "normal");
    EXPECT_EQ(k[0].Backoff, 0);
    EXPECT_TRUE(k[0].NextNormalTry.isZero());
    EXPECT_EQ(k[0].MovedAt, kNow);
}

TEST(Kinds, ToStealth) {
    auto pinned = entry("n", "normal", ago(1h));
    pinned.Pinned = true;
    auto r = Kinds{pinned}.With("n", "normal", kNow, ToStealth(kNow));
    auto want = pinned;
    want.Used = kNow;
    EXPECT_EQ(r[0], want) << "a user's pin holds; only Used moves";

    // The old PinnedUntil has expired, so it pins nothing but would show if the slow case
    // overwrote it. The window is 30 minutes, so 29 adds a seven-day hold and 31 does not.
    auto relapse = [](std::chrono::minutes sinceMove) {
        auto e = entry("n", "normal", ago(1h));
        e.MovedAt = ago(sinceMove);
        e.PinnedUntil = ago(1h);
        return Kinds{e}.With("n", "normal", kNow, ToStealth(kNow))[0];
    };
    auto quick = relapse(29min);
    EXPECT_EQ(quick.Kind, "stealth");
    EXPECT_EQ(quick.Since, kNow);
    EXPECT_EQ(quick.PinnedUntil, kNow.add(7 * kDay));
    auto slow = relapse(31min);
    EXPECT_EQ(slow.Kind, "stealth");
    EXPECT_EQ(slow.PinnedUntil, ago(1h)) << "kind changed, no pin";

    // A relapse one minute after the move proposes kNow plus 7 days; later() keeps the existing
    // 20.
    auto far = entry("n", "normal", ago(1h));
    far.MovedAt = ago(1min);
    far.PinnedUntil = kNow.add(20 * kDay);
    EXPECT_EQ(Kinds{far}.With("n", "normal", kNow, ToStealth(kNow))[0].PinnedUntil,
              kNow.add(20 * kDay))
        << "a later pin is kept";
}

TEST(Kinds, ChooseAndKeep) {
    // Both forms of pin are set, since "auto" has to clear both while the kind stays stealth.
    auto e = entry("n", "stealth", ago(1h));
    e.Pinned = true;
    e.PinnedUntil = kNow.add(3 * kDay);
    auto r = Kinds{e}.With("n", "normal", kNow, Choose("auto", kNow))[0];
    EXPECT_EQ(r.Kind, "stealth");
    EXPECT_FALSE(r.Pinned);
    EXPECT_TRUE(r.PinnedUntil.isZero());

    r = Kinds{e}.With("n", "normal", kNow, Choose("normal", kNow))[0];
    EXPECT_EQ(r.Kind, "normal");
    EXPECT_EQ(r.Since, kNow);
    EXPECT_TRUE(r.Pinned);

    // With no entry to start from, Keep still gives a hold; it covers the last nanosecond before
    // 30 days and ends at 30 days exactly.
    r = Kinds{}.With("n", "stealth", kNow, Keep(kNow))[0];
    EXPECT_EQ(r.Kind, "stealth");
    EXPECT_EQ(r.PinnedUntil, kNow.add(30 * kDay));
    EXPECT_TRUE(r.pinned(kNow.add(30 * kDay - 1ns)));
    EXPECT_FALSE(r.pinned(kNow.add(30 * kDay)));
}

TEST(Kinds, Valid) {
    auto bad = [](auto f) {
        auto e = entry("wifi|AS1", "normal", kNow);
        f(e);
        return Kinds{e}.Valid();
    };
    EXPECT_TRUE(bad([](NetKind&) {}));
    EXPECT_TRUE(bad([](NetKind& e) { e.Backoff = 100; }));
    EXPECT_FALSE(bad([](NetKind& e) { e.Backoff = 101; }));
    EXPECT_FALSE(bad([](NetKind& e) { e.Backoff = -1; }));
    EXPECT_FALSE(bad([](NetKind& e) { e.Kind = "auto"; }));
    EXPECT_TRUE(bad([](NetKind& e) { e.Network = std::string(64, 'x'); }));
    EXPECT_FALSE(bad([](NetKind& e) { e.Network = std::string(65, 'x'); }));
    // Identical entries pass: Valid() limits the count but does not reject duplicates.
    EXPECT_TRUE(Kinds(50, entry("x", "normal", kNow)).Valid());
    EXPECT_FALSE(Kinds(51, entry("x", "normal", kNow)).Valid());
}

TEST(Kinds, Codec) {
    // 08:00 UTC at offset 3600 is written as 09:00 with +01:00, and 120'000'000 ns shrink to .12.
    // The unset optional members must not appear.
    auto e = entry("wifi|AS1", "stealth", Time::fromUnix(1'800'000'000, 120'000'000).in(3600));
    EXPECT_EQ(toJSON(Kinds{e}),
              R"([{"network":"wifi|AS1","kind":"stealth","since":"2027-01-15T09:00:00.12+01:00",)"
              R"("used":"2027-01-15T09:00:00.12+01:00"}])");
    e.Backoff = 2;
    e.NextNormalTry = Time::fromUnix(1'800'000'001);
    e.PinnedUntil = Time::fromUnix(1'800'000'002);
    e.Pinned = true;
    e.MovedAt = Time::fromUnix(1'800'000'003, 1);
    auto text = toJSON(Kinds{e, entry("other|none", "normal", kNow)});
    EXPECT_NE(text.find(R"("backoff":2,"nextNormalTry":"2027-01-15T08:00:01Z",)"
                        R"("pinnedUntil":"2027-01-15T08:00:02Z","pinned":true,)"
                        R"("movedAt":"2027-01-15T08:00:03.000000001Z"})"),
              std::string::npos)
        << text;
    auto back = decodeKinds(*base::json::parse(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, (Kinds{e, entry("other|none", "normal", kNow)}));
    // Time equality ignores the offset, so the comparison above would pass even if the offset were
    // lost.
    EXPECT_EQ(back->at(0).Since.offset, 3600) << "the zone travels";

    // Null reads as an empty list, while an object or a single bad element fails the whole decode.
    EXPECT_TRUE(decodeKinds(*base::json::parse("null"))->empty());
    EXPECT_FALSE(decodeKinds(*base::json::parse("{}")));
    EXPECT_FALSE(decodeKinds(*base::json::parse(R"([{"backoff":"1"}])")));
}

TEST(Memory, RememberStepForget) {
    const Step alias{"vless-reality", ""};
    Memory m;
    m = m.Remember(alias, "wifi|none", "normal", ago(2h));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Step, kRealityRawStep) << "stored normalised";
    EXPECT_EQ(m.Step("wifi|none", "normal", kNow), kRealityRawStep);
    EXPECT_FALSE(m.Step("wifi|none", "stealth", kNow));

    // Duplicates from outside: the newer answers, Remember leaves one.
    Memory dup{{"n", "normal", kWireGuardStep, ago(1h)},
               {"n", "normal", alias, ago(2h)},
               {"n", "stealth", kRealityXhttpStep, ago(3h)}};
    EXPECT_EQ(dup.Step("n", "normal", kNow), kWireGuardStep);
    // Both normal entries for n are dropped; the stealth one stays because the kind is part of the
    // match.
    auto one = dup.Remember(kRealityXhttpStep, "n", "normal", kNow);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one.back(), (Remembered{"n", "normal", kRealityXhttpStep, kNow}));
    EXPECT_EQ(dup.Forget("n", "normal", kNow),
              (Memory{{"n", "stealth", kRealityXhttpStep, ago(3h)}}));
    EXPECT_EQ(dup.size(), 3u) << "input untouched";

    // Equal times keep their order (the sort is stable), so the later entry answers.
    Memory tie{{"n", "normal", kRealityXhttpStep, ago(1h)},
               {"n", "normal", kWireGuardStep, ago(1h)}};
    EXPECT_EQ(tie.Step("n", "normal", kNow), kWireGuardStep);
    // Swapping the positions swaps the answer, so list order and not the step itself breaks the
    // tie.
    std::swap(tie[0], tie[1]);
    EXPECT_EQ(tie.Step("n", "normal", kNow), kRealityXhttpStep);
}

TEST(Memory, PruningAgesAndCaps) {
    Memory m{{"old", "normal", kWireGuardStep, ago(30 * kDay)},
             {"b", "normal", kWireGuardStep, ago(1h)},
             {"edge", "normal", kWireGuardStep, ago(30 * kDay - 1ns)},
             {"a", "normal", kWireGuardStep, ago(2h)}};
    auto p = m.pruned(kNow);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].Network, "edge");
    EXPECT_EQ(p[1].Network, "a");
    EXPECT_EQ(p[2].Network, "b");
    EXPECT_FALSE(m.Step("old", "normal", kNow));

    // n0 is the newest, so sorting by At reverses the list and cutting ten drops n59 to n50.
    Memory many;
    for (int i = 0; i < 60; ++i)
        many.push_back({"n" + std::to_string(i), "normal", kWireGuardStep, ago(i * 1s)});
    p = many.pruned(kNow);
    ASSERT_EQ(p.size(), 50u);
    EXPECT_EQ(p.front().Network, "n49");
    EXPECT_EQ(p.back().Network, "n0");
}

TEST(Memory, ValidAndCodec) {
    // Valid() accepts the step without a transport, and the codec carries it unchanged, leaving
    // the empty member out.
    Memory m{{"wifi|AS1", "stealth", {"vless-reality", ""}, Time::fromUnix(1'800'000'000)}};
    EXPECT_TRUE(m.Valid());
    EXPECT_EQ(toJSON(m),
              R"([{"network":"wifi|AS1","kind":"stealth","step":{"protocol":"vless-reality"},)"
              R"("at":"2027-01-15T08:00:00Z"}])");
    auto back = decodeMemory(*base::json::parse(toJSON(m)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);

    auto with = [&](auto f) {
        Memory c = m;
        f(c[0]);
        return c.Valid();
    };
    EXPECT_FALSE(with([](Remembered& r) { r.Step = {"wireguard", "raw"}; }));
    EXPECT_FALSE(with([](Remembered& r) { r.Step = {"vless-reality", "grpc"}; }));
    EXPECT_FALSE(with([](Remembered& r) { r.Kind = "Stealth"; }));
    EXPECT_FALSE(with([](Remembered& r) { r.Network = std::string(65, 'x'); }));
    EXPECT_FALSE(Memory(51, m[0]).Valid());
}

TEST(Reports, PruneAndCodec) {
    std::vector<Report> reports;
    // Report 0 is 250 seconds old and report 249 one second, so the list runs oldest first.
    for (int i = 0; i < 250; ++i) {
        Report r;
        r.MachineID = std::to_string(i);
        r.At = ago(250s - i * 1s);
        reports.push_back(r);
    }
    Report stale;
    stale.MachineID = "stale";
    stale.At = ago(7 * kDay);
    // The stale report sits between 239 and 240. Age removes it, then the cap removes the first 50
    // of the remaining 250, which puts 239 at index 189 and 240 right after.
    reports.insert(reports.begin() + 240, stale);
    auto kept = PruneReports(reports, kNow);
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front().MachineID, "50");
    EXPECT_EQ(kept.back().MachineID, "249");
    EXPECT_EQ(kept[189].MachineID, "239");
    EXPECT_EQ(kept[190].MachineID, "240") << "the stale one is gone, the order kept";
    reports.front().At = ago(7 * kDay - 1ns);
    EXPECT_EQ(PruneReports(std::vector<Report>(reports.begin(), reports.begin() + 1), kNow).size(),
              1u);

    Report r{"m-1", "normal", "wireguard", "", "success", Time::fromUnix(1'800'000'000),
             "IR",  "",       false};
    EXPECT_EQ(toJSON(r), R"({"machineId":"m-1","kind":"normal","protocol":"wireguard",)"
                         R"("outcome":"success","at":"2027-01-15T08:00:00Z","countryCode":"IR"})");
    r.Transport = "xhttp";
    r.Network = "AS58224";
    r.Auto = true;
    auto text = toJSON(std::vector<Report>{r});
    EXPECT_NE(text.find(R"("transport":"xhttp","outcome")"), std::string::npos);
    EXPECT_NE(text.find(R"("network":"AS58224","auto":true})"), std::string::npos);
    auto back = decodeReports(*base::json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0), r);
}

TEST(Idle, Traffic) {
    const Time since = ago(10 * 60s);
    // One sample every 10 s up to now; perMinute bytes in each of the last two minutes.
    auto curve = [&](int64_t perMinute, Time from) {
        std::vector<Sample> s;
        int64_t bytes = 1'000'000;
        // Starting 600 s back in steps of 10 s puts samples exactly on now-120s, now-60s and now.
        // A minute spans six steps, hence the division by 6: 60000 gives 10000 per step.
        for (Time t = from; !t.after(kNow); t = t.add(10s)) {
            s.push_back({t, bytes});
            bytes += perMinute / 6;
        }
        return s;
    };
    EXPECT_FALSE(Idle(curve(60000, since), since, kNow));
    EXPECT_TRUE(Idle(curve(51198, since), since, kNow));  // 8533 per sample, 51198 a minute
    // Exactly 51199 bytes in each minute, samples on the minute marks.
    std::vector<Sample> exact{{ago(120s), 0}, {ago(60s), 51199}, {kNow, 102398}};
    EXPECT_TRUE(Idle(exact, ago(180s), kNow));
    std::vector<Sample> over{{ago(120s), 0}, {ago(60s), 51200}, {kNow, 102398}};
    // The first minute has 51200 bytes and the second 51198; the limit is exclusive, and one
    // minute reaching it is enough.
    EXPECT_FALSE(Idle(over, ago(180s), kNow));

    EXPECT_FALSE(Idle(exact, ago(179s), kNow)) << "too soon after the start";
    EXPECT_FALSE(Idle(exact, Time{}, kNow));
    // The sample that stands for now-120s was taken before the tunnel began.
    std::vector<Sample> early{{ago(200s), 0}, {ago(60s), 10}, {kNow, 20}};
    // The sample from 200 s ago stands for now-120s. It predates a start 190 s ago but not one 200
    // s ago, where equality is accepted.
    EXPECT_FALSE(Idle(early, ago(190s), kNow));
    EXPECT_TRUE(Idle(early, ago(200s), kNow));
    EXPECT_FALSE(Idle({{ago(60s), 0}, {kNow, 0}}, ago(300s), kNow)) << "no sample old enough";
    EXPECT_FALSE(Idle({}, ago(300s), kNow));
    // Samples after now are not looked at.
    std::vector<Sample> future{{ago(120s), 0}, {ago(60s), 0}, {kNow, 0}, {kNow.add(1s), 1 << 30}};
    // The sample one second ahead is 2^30 bytes higher; taken as the current one it would make the
    // result false.
    EXPECT_TRUE(Idle(future, ago(300s), kNow));
}
