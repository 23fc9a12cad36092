// The engine against an in-process Host: state files, preferences, kept
// configs, tunnel control with a scripted service and the call surface.
#include "desktop/engine.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/file.hpp"
#include "desktop/engine_testing.hpp"
#include "net/net_testing.hpp"

using namespace ovrin;
using namespace ovrin::desktop;
using namespace ovrin::desktop::testing;
using namespace std::chrono_literals;

namespace {

// The raw literals join into one JSON object with no whitespace between them. The same string is
// seeded into secrets.bin, sent back in a batch and compared with the Config of a start request,
// so the kept result has to come through storage unchanged, byte for byte.
const std::string kConfig =
    R"({"machineId":"m-fra1-1","locationId":"fra1","kind":"normal","countryCode":"DE","city":{"en":"Frankfurt"},)"
    R"("protocolOrder":[{"protocol":"wireguard"}],"wireguard":{"address":"10.66.0.2/32","dns":["10.66.0.1"],"mtu":1420,)"
    R"("peerPublicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","endpoint":"203.0.113.10:51820",)"
    R"("allowedIPs":["0.0.0.0/0"],"persistentKeepalive":25}})";

// A signed-in account with a device and one kept normal result.
void seedSecrets(const TempDir& d, const FakeClock& c, const std::string& configAt = "") {
    std::string at = configAt.empty() ? base::formatRFC3339(c.now()) : configAt;
    // WireGuard keys are 32 bytes, so the filler has that length before it is encoded.
    std::string key = base::base64Encode(std::string(32, '\x11'));
    EXPECT_TRUE(
        base::writeFile(d.path / "secrets.bin",
                        "SEALED:{\"access\":\"at\",\"refresh\":\"rt\",\"wgKey\":\"" + key +
                            "\",\"deviceId\":\"d_1\",\"connectToken\":\"ct_1\",\"configs\":{\"fra1|"
                            "normal\":{\"raw\":" +
                            kConfig + ",\"at\":\"" + at + "\"}}}"));
}

// Replies built with the default run share "RUN1", so they look like one uninterrupted service
// process. A test that wants a restart passes a different run, as
// ServiceRestartReassertsAndStartsAgain does.
ipc::State answer(std::string status, std::string run = "RUN1") {
    ipc::State s;
    s.V = 1;
    s.Status = std::move(status);
    s.Run = std::move(run);
    return s;
}

}  // namespace

// ---- state and storage -----------------------------------------------------------------

TEST(appEngineState, FirstStartWritesBothFiles) {
    TempDir d;
    // The engine is handed a pointer to the host, so the host is declared first in these tests and
    // is destroyed after the engine.
    TestHost h;
    FakeClock c;
    auto e = open(d, h, c);
    ASSERT_TRUE(e);
    auto p = e->plainCopy();
    // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        p.InstallationID,
        std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << p.InstallationID;
    EXPECT_EQ(p.Country, "ZZ");
    EXPECT_EQ(e->Prefs(), desktop::Prefs{});
    EXPECT_EQ(desktop::Prefs{}.Protocol, "auto");
    EXPECT_TRUE(desktop::Prefs{}.DirectSites);
    EXPECT_TRUE(fs::exists(d.path / "state.json"));
    EXPECT_TRUE(fs::exists(d.path / "secrets.bin"));
    EXPECT_TRUE(privateToThisUser(d.path));
    // The first engine is let go before the second opens the same folder, so the matching ID can
    // only have come from disk.
    e.reset();
    auto again = open(d, h, c);
    EXPECT_EQ(again->plainCopy().InstallationID, p.InstallationID);
}

TEST(appEngineState, AnOpenStateFolderIsClosedAndTheFoldersAboveAreMade) {
    TempDir d;
    TestHost h;
    fs::path dir = d.path / "a" / "b" / "OVRIN VPN";
    fs::create_directories(dir);
    // Opening the folder to everybody first makes the later check meaningful: New has to tighten a
    // folder that already exists, not just create a private one.
    fs::permissions(dir, fs::perms::all);
    auto e = Engine::New({.Dir = dir, .Version = "1.0.4", .Host = &h, .Timing = fast()});
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_TRUE(privateToThisUser(dir));
    // Removing "a" takes both parents and the state folder away, so the second New has to make the
    // whole chain before it can write state.json.
    fs::remove_all(d.path / "a");
    ASSERT_TRUE(Engine::New({.Dir = dir, .Version = "1.0.4", .Host = &h, .Timing = fast()}));
    EXPECT_TRUE(fs::exists(dir / "state.json"));
}

TEST(appEngineState, DamagedFilesSetAside) {
    TempDir d;
    TestHost h;
    FakeClock c;
    // The object is cut off before its closing brace, so it fails as JSON, and the file is renamed
    // to state.json.bad instead of being overwritten.
    EXPECT_TRUE(base::writeFile(d.path / "state.json", "{\"installationId\": 5"));
    EXPECT_TRUE(base::writeFile(d.path / "secrets.bin", "SEALED:{\"access\":\"x\"}"));
    h.unprotectFails = true;
    Timing t = fast();
    // The gap is widened so that the waits between attempts can be measured.
    t.UnprotectGap = 60ms;
    auto e = open(d, h, c, t);
    ASSERT_TRUE(e);
    EXPECT_TRUE(fs::exists(d.path / "state.json.bad"));
    EXPECT_TRUE(fs::exists(d.path / "secrets.bad"));
    // One first attempt and three retries make four calls, hence three gaps of at least 60 ms.
    // Only after the last failure does the file go aside.
    ASSERT_EQ(h.unprotectCalls.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_GE(h.unprotectCalls[i] - h.unprotectCalls[i - 1], 60ms);
    // Losing both files does not stop the start: the secrets are empty and there is an
    // installation ID again.
    EXPECT_TRUE(e->secretsCopy().Access.empty());
    EXPECT_FALSE(e->plainCopy().InstallationID.empty());

    // Secrets that open but do not parse go aside as well.
    TempDir d2;
    EXPECT_TRUE(base::writeFile(d2.path / "secrets.bin", "SEALED:[1,"));
    TestHost h2;
    auto e2 = open(d2, h2, c);
    ASSERT_TRUE(e2);
    EXPECT_TRUE(fs::exists(d2.path / "secrets.bad"));
}

TEST(appEngineState, UnprotectableSecretsRecoverOnRetry) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    // Fails twice, then opens: the secrets are kept.
    struct Flaky : TestHost {
        // The post-decrement lets the calls that see 2 and 1 fail; the third sees 0 and goes
        // through to the real Unprotect. That is within the four attempts DamagedFilesSetAside
        // counts, so a briefly busy host costs the user nothing.
        int left = 2;
        base::Result<std::string> Unprotect(std::string_view s) override {
            if (left-- > 0) return base::fail("busy");
            return TestHost::Unprotect(s);
        }
    } h;
    auto e = open(d, h, c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->secretsCopy().DeviceID, "d_1");
    EXPECT_FALSE(fs::exists(d.path / "secrets.bad"));
}

TEST(appEngineState, ProtectFailureWritesNeitherFile) {
    TempDir d;
    TestHost h;
    FakeClock c;
    h.protectFails = true;
    // Without sealed secrets there must be no state.json either, or the next start would find one
    // file of the pair without the other.
    EXPECT_FALSE(Engine::New({.Dir = d.path, .Version = "1.0.4", .Host = &h, .Timing = fast()}));
    EXPECT_FALSE(fs::exists(d.path / "state.json"));
    EXPECT_FALSE(fs::exists(d.path / "secrets.bin"));

    h.protectFails = false;
    auto e = open(d, h, c);
    // The bytes are taken after a good start, so the comparison shows that a Save which cannot
    // seal leaves the earlier file as it was and reports the failure.
    auto before = *base::readFile(d.path / "state.json");
    h.protectFails = true;
    EXPECT_FALSE(e->Save("k", "v"));
    EXPECT_EQ(*base::readFile(d.path / "state.json"), before);
}

TEST(appEngineState, LogKeepsOneLinePerEntryAndRotates) {
    TempDir d;
    FakeClock c;
    Log log(d.path / "engine.log", c.clock());
    // The line break inside the message turns into a space. Otherwise the text after it would
    // stand on a line of its own and read like a separate entry with its own time.
    log.write("save", "disk full\nforged 2027-01-01T00:00:00Z entry");
    auto first = *base::readFile(d.path / "engine.log");
    EXPECT_EQ(first, base::formatRFC3339(c.now()) +
                         " save: disk full forged 2027-01-01T00:00:00Z entry\n");

    const std::string big(1000, 'x');
    // Dividing rounds down and the extra write makes up for it, so the messages alone add up to
    // more than kMaxLog and at least one rotation must happen.
    for (size_t i = 0; i < kMaxLog / big.size() + 1; ++i) log.write("save", big);
    ASSERT_TRUE(fs::exists(d.path / "engine.log.1"));
    EXPECT_LE(fs::file_size(d.path / "engine.log.1"), kMaxLog);
    EXPECT_LT(fs::file_size(d.path / "engine.log"), kMaxLog);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(base::readFile(d.path / "engine.log.1")->rfind(first, 0), 0u)
        << "the oldest entries move to the older file";
}

TEST(appEngineState, PreferencesStoreAndSignOut) {
    TempDir d;
    FakeClock c;
    // killSwitch and autoOn are valid on their own. They sit beside the unknown protocol to show
    // that one bad value discards the whole prefs block, while country, outside it, survives.
    EXPECT_TRUE(base::writeFile(
        d.path / "state.json",
        R"({"installationId":"x","prefs":{"protocol":"fast","killSwitch":true,"autoOn":true},"country":"IR"})"));
    seedSecrets(d, c);
    TestHost h;
    auto e = open(d, h, c);
    EXPECT_EQ(e->Prefs(), desktop::Prefs{});  // an unknown protocol resets everything
    EXPECT_EQ(e->plainCopy().Country, "IR");

    desktop::Prefs bad;
    // Protocol names are matched with their case, so this spelling is refused although "wireguard"
    // is accepted below.
    bad.Protocol = "WireGuard";
    EXPECT_TRUE(e->SetPrefs(bad).error().is(kNotAllowed));
    desktop::Prefs np;
    np.Protocol = "wireguard";
    np.LaunchAtLogin = true;
    ASSERT_TRUE(e->SetPrefs(np));
    EXPECT_TRUE(h.launch);
    EXPECT_TRUE(h.requestsOf("update").empty());  // the service is not running a tunnel

    ASSERT_TRUE(e->Save("theme", "dark"));
    // A key of 65 characters and, on the next line, a value one byte over 1 MiB (1048576) report
    // success yet are not stored. Callers therefore learn nothing from the result; only Load shows
    // what was kept.
    ASSERT_TRUE(e->Save(std::string(65, 'k'), "x"));
    ASSERT_TRUE(e->Save("big", std::string(1048577, 'x')));
    ASSERT_TRUE(e->Save("edge", std::string(1048576, 'x')));
    // A null value removes the key, which leaves "theme" as the single entry.
    ASSERT_TRUE(e->Save("edge", std::nullopt));
    EXPECT_EQ(e->Load(), (std::map<std::string, std::string>{{"theme", "dark"}}));

    auto id = e->plainCopy().InstallationID;
    auto key = e->secretsCopy().WGKey;
    // A plain sign-out drops the tokens and device ID but keeps what belongs to the installation:
    // its ID, the WireGuard key and the saved values. Passing true also replaces the ID and clears
    // the key.
    ASSERT_TRUE(e->SignOut(false));
    EXPECT_EQ(e->plainCopy().InstallationID, id);
    EXPECT_EQ(e->secretsCopy().WGKey, key);
    EXPECT_TRUE(e->secretsCopy().Access.empty());
    EXPECT_TRUE(e->secretsCopy().DeviceID.empty());
    EXPECT_EQ(e->Load().at("theme"), "dark");
    ASSERT_TRUE(e->SignOut(true));
    EXPECT_NE(e->plainCopy().InstallationID, id);
    EXPECT_TRUE(e->secretsCopy().WGKey.empty());
    // Each sign-out sends its own stop, though no tunnel was started here.
    ASSERT_EQ(h.requestsOf("stop").size(), 2u);
    EXPECT_FALSE(h.requestsOf("stop")[0].Hold);
}

TEST(appEngineState, KeptConfigsAgeOut) {
    TempDir d;
    FakeClock c;
    // 24 * 30 hours puts the kept result 30 days in the past, which is too old to be offered.
    // Configs() filters by age without deleting, so the entry is still in the secrets afterwards.
    seedSecrets(d, c, base::formatRFC3339(c.now().add(-std::chrono::hours(24 * 30))));
    TestHost h;
    auto e = open(d, h, c);
    EXPECT_TRUE(e->Configs().empty());
    // A fresh one replaces nothing but is listed; the old one goes at the next keep.
    EXPECT_EQ(e->secretsCopy().Configs.size(), 1u);
}

// ---- tunnel control ---------------------------------------------------------------------

TEST(appEngineTunnel, StartNeedsKeptResult) {
    TempDir d;
    TestHost h;
    FakeClock c;
    // The service would answer happily, so the empty request list shows that Start refuses before
    // contacting it.
    h.service = [](const ipc::Request&) { return answer("connecting"); };
    auto e = open(d, h, c);
    EXPECT_TRUE(e->Start("fra1", "normal", std::nullopt).error().is(kNothingStored));
    EXPECT_TRUE(h.requests.empty());
}

TEST(appEngineTunnel, StartCarriesTheRecord) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    TestHost h;
    h.service = [](const ipc::Request&) {
        auto s = answer("connecting");
        s.LocationID = "fra1";
        s.Kind = "normal";
        return s;
    };
    auto e = open(d, h, c);
    ipc::Auto bad;
    // A negative time is refused before a request is sent; that is why just one start is counted
    // further down.
    bad.StealthUntil = -1;
    EXPECT_TRUE(e->Start("fra1", "normal", bad).error().is(kNotAllowed));
    ipc::Auto a;
    a.Stealth = "fra1";
    ASSERT_TRUE(e->Start("fra1", "normal", a));
    auto starts = h.requestsOf("start");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(starts[0].Start);
    EXPECT_EQ(starts[0].Start->Config, kConfig);
    EXPECT_EQ(starts[0].Start->Account.DeviceID, "d_1");
    // No state.json was seeded, so the country is still the first-start default.
    EXPECT_EQ(starts[0].Start->Country, "ZZ");
    EXPECT_FALSE(starts[0].Start->Routes);
    ASSERT_TRUE(starts[0].Start->Auto);
    // The record is put through the validity check of the ipc layer, so an engine change that
    // builds a malformed start fails here.
    EXPECT_TRUE(ipc::Valid(*starts[0].Start));
    // The status comes from the service's reply to the start, with no further query.
    EXPECT_EQ(e->Tunnel().Status, "connecting");
}

TEST(appEngineTunnel, BatchFiledOnce) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    TestHost h;
    // Each reply carries the same batch, like a service that has not yet seen the acknowledgement.
    h.service = [&](const ipc::Request&) {
        auto s = answer("connected");
        ipc::Batch b;
        b.ID = "BATCHAAAAAAAAAAAAAAAAAAAAA";
        connect::Report r;
        r.MachineID = "m1";
        r.Kind = "normal";
        r.Protocol = "wireguard";
        r.Outcome = "success";
        r.At = c.now();
        r.CountryCode = "IR";
        // The two reports are identical on purpose. Both are filed, so repeats are recognised by
        // the batch ID and not by comparing reports.
        b.Reports = {r, r};
        b.Notice = "TRY_WORKED";
        b.Configs = {kConfig};
        s.Batch = b;
        return s;
    };
    auto e = open(d, h, c);
    ASSERT_TRUE(e->Unblock());
    ASSERT_TRUE(e->Unblock());
    // Two and not four: the second reply repeats an ID already stored in Ack, so its reports are
    // skipped.
    EXPECT_EQ(e->plainCopy().Reports.size(), 2u);
    EXPECT_EQ(e->plainCopy().Ack, "BATCHAAAAAAAAAAAAAAAAAAAAA");
    // Unblock goes out as an "open" request. The second one carries the ID filed after the first,
    // which tells the service that the batch has arrived.
    EXPECT_EQ(h.requestsOf("open")[1].Ack, "BATCHAAAAAAAAAAAAAAAAAAAAA");
    auto t = e->Call("tunnel", "[]");
    ASSERT_TRUE(t);
    EXPECT_NE(t->find("\"notice\":\"TRY_WORKED\""), std::string::npos) << *t;
    EXPECT_EQ(e->Call("tunnel", "[]")->find("notice"), std::string::npos);  // delivered once
}

TEST(appEngineTunnel, ServiceRestartReassertsAndStartsAgain) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    TestHost h;
    // Both flags are atomic because the engine issues the restart from a background task while the
    // test thread changes them.
    std::atomic<int> phase{0};
    std::atomic<bool> release{false};
    h.service = [&](const ipc::Request& r) {
        if (r.Op == "start") {
            // The restart waits until the test has seen the interim state.
            while (phase == 1 && !release) std::this_thread::sleep_for(1ms);
            auto s = answer("connected", phase == 0 ? "RUNA" : "RUNB");
            s.LocationID = "fra1";
            s.Kind = "normal";
            return s;
        }
        // In phase 1 the run changes from RUNA to RUNB along with the disconnect. The new run is
        // what marks this as a service restart and not an ordinary disconnect.
        return phase == 0 ? answer("connected", "RUNA") : answer("disconnected", "RUNB");
    };
    auto e = open(d, h, c);
    ASSERT_TRUE(e->Start("fra1", "normal", std::nullopt));
    phase = 1;
    // The restarted service reports itself disconnected under a new run.
    ASSERT_TRUE(e->Unblock());
    // This state can be observed reliably only because the start handler is still spinning on
    // release; an immediate reply could already have shown "connected".
    EXPECT_EQ(e->Tunnel().Status, "reasserting");
    // Release has to come before WaitTasks, which otherwise waits for a task stuck in the handler.
    release = true;
    e->WaitTasks();
    auto starts = h.requestsOf("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].Start->Config, kConfig);
}

TEST(appEngineTunnel, ServiceGoneShowsReassertingThenOneLoss) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    TestHost h;
    std::atomic<bool> down{false};
    // The return type is spelled out because the two branches return different types, a failure
    // and a state.
    h.service = [&](const ipc::Request&) -> base::Result<ipc::State> {
        if (down) return base::fail("pipe: no service");
        auto s = answer("connected");
        s.LocationID = "fra1";
        s.Kind = "normal";
        return s;
    };
    auto e = open(d, h, c);
    ASSERT_TRUE(e->Start("fra1", "normal", std::nullopt));
    ASSERT_TRUE(e->Call("tunnel", "[]"));  // the interface took the state: pushes begin
    down = true;
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // Run blocks until its context is cancelled, so it gets its own thread. The init-capture gives
    // that thread its own copy of ctx.
    std::thread loop([&, ctx = ctx] { e->Run(ctx); });
    // Polls in real time for up to 2000 * 5 ms = 10 s, then tests the condition one last time. The
    // fake clock does not move while it waits.
    auto waitFor = [&](auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    };
    // Counts pushed tunnel events that name the loss, so a repeated push shows up as 2.
    auto withReason = [&] {
        int n = 0;
        for (const auto& v : h.eventsNamed("tunnel"))
            if (v.find("SERVER_UNREACHABLE") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return e->Tunnel().Status == "reasserting"; }));
    // The fake clock first stops at 14 s, where the outage must still be hidden, and then reaches
    // 16 s, where it must be reported. The grace period therefore ends between those two points.
    c.advance(14s);
    // There is no condition to poll for when nothing should happen, so a short real pause gives
    // the loop time to do the wrong thing.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(e->Tunnel().Status, "reasserting");
    EXPECT_EQ(withReason(), 0);
    c.advance(2s);
    ASSERT_TRUE(waitFor([&] { return withReason() > 0; }));
    // The pause leaves room for a second push, without which the count of exactly one would prove
    // little.
    std::this_thread::sleep_for(50ms);
    cancel();
    // The thread uses the engine, host and clock by reference, so it has to finish before they go
    // out of scope.
    loop.join();
    EXPECT_EQ(withReason(), 1);
    EXPECT_EQ(e->Tunnel().Status, "disconnected");
    EXPECT_TRUE(h.eventsNamed("tunnel").back().find("\"service\":false") != std::string::npos);
}

TEST(appEngineTunnel, MemoryAndKindsFromAnswers) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    TestHost h;
    connect::Memory mem;
    // mem is captured by reference, so assigning to it changes what the next reply carries.
    h.service = [&](const ipc::Request&) {
        auto s = answer("connected");
        s.Memory = mem;
        return s;
    };
    auto e = open(d, h, c);
    connect::Remembered r{"wifi|AS1", "normal", connect::kWireGuardStep, c.now()};
    // The same record is accepted singly below, so it is the list of 51 that is refused, and
    // refused whole instead of being trimmed.
    mem = connect::Memory(51, r);
    ASSERT_TRUE(e->Unblock());
    EXPECT_TRUE(e->plainCopy().Memory.empty());
    // One entry with an unknown kind spoils the list: the good entry r in front of it is not kept
    // either.
    mem = {r, connect::Remembered{"wifi|AS1", "fast", connect::kWireGuardStep, c.now()}};
    ASSERT_TRUE(e->Unblock());
    EXPECT_TRUE(e->plainCopy().Memory.empty());
    mem = {r};
    ASSERT_TRUE(e->Unblock());
    EXPECT_EQ(e->plainCopy().Memory.size(), 1u);

    // Kinds the user edits travel to a running tunnel.
    EXPECT_TRUE(e->SetNetwork(std::string(65, 'k'), "auto").error().is(kNotAllowed));
    EXPECT_TRUE(e->SetNetwork("wifi|AS9", "stealth"));  // unknown: no change
    EXPECT_TRUE(e->plainCopy().Kinds.empty());
    // This records "stealth" for the current network, whose key on this host is "wifi|none". Only
    // then does SetNetwork have a known entry to change.
    ASSERT_TRUE(e->KeepStealth());
    auto nets = e->Networks();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].Key, "wifi|none");
    EXPECT_EQ(nets[0].Choice, "stealth");
    ASSERT_TRUE(e->SetNetwork("wifi|none", "auto"));
    // Going back to "auto" keeps the network in the list.
    EXPECT_EQ(e->Networks()[0].Choice, "auto");
    // One update comes from KeepStealth and one from the accepted SetNetwork. The refused key and
    // the unknown network sent nothing.
    EXPECT_EQ(h.requestsOf("update").size(), 2u);
}

// ---- call surface -------------------------------------------------------------------------

TEST(appEngineCall, ArgumentsAndAllowList) {
    TempDir d;
    TestHost h;
    FakeClock c;
    auto e = open(d, h, c);
    // These cases must give the same error, kNotAllowed, whether the arguments are not an array,
    // are too few, or name a function, address, action or API call that is not on the list. Add a
    // row here when the call surface gains a new limit.
    for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"start", "{\"a\":1}"},
             {"start", "[\"fra1\"]"},
             {"nonesuch", "[]"},
             {"save", "[\"k\"]"},
             {"open", "[\"https://evil.example/\"]"},
             {"open", "[\"https://user@ovrin.app/\"]"},
             {"open", "[\"mailto:someone@ovrin.app\"]"},
             {"notify", "[\"t\",\"b\",\"rm -rf\",\"x\"]"},
             {"api", "[{\"method\":\"DELETE\",\"path\":\"/v1/auth/refresh\"}]"},
             // A path of a megabyte is refused in linear time, not by exhausting the stack.
             {"api", "[{\"method\":\"GET\",\"path\":\"/v1/" + std::string(1 << 20, 'a') + "!\"}]"},
         }) {
        auto r = e->Call(name, args);
        ASSERT_FALSE(r) << name << " " << args.substr(0, 80);
        EXPECT_TRUE(r.error().is(kNotAllowed))
            << name << " " << args.substr(0, 80) << ": " << r.error().message();
    }
    EXPECT_TRUE(h.opened.empty());
    // Wrong types are the decoder's errors, joined.
    auto wrong = e->Call("setNetwork", "[1, true]");
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().is(kNotAllowed));
    EXPECT_NE(wrong.error().message().find("argument 0"), std::string::npos);
    EXPECT_NE(wrong.error().message().find("argument 1"), std::string::npos);

    // Functions without a result answer with the JSON text "null", so the interface can parse each
    // reply the same way.
    EXPECT_EQ(*e->Call("open", "[\"https://www.ovrin.app/help\"]"), "null");
    EXPECT_EQ(*e->Call("open", "[\"mailto:support@ovrin.app\"]"), "null");
    EXPECT_EQ(h.opened.size(), 2u);
    EXPECT_EQ(*e->Call("notify", "[\"t\",\"b\",\"keepStealth\"]"), "null");
    EXPECT_EQ(h.notes.back(), "t|b|");
    EXPECT_EQ(*e->Call("licences", "[]"), "[]");
    EXPECT_EQ(*e->Call("save", "[\"k\",\"v\"]"), "null");
    EXPECT_EQ(*e->Call("load", "[]"), "{\"k\":\"v\"}");
    // A probe that cannot be made is an ordinary "null" answer here, not an error.
    EXPECT_EQ(*e->Call("probe", "[\"bad host\", 443]"), "null");
}

TEST(appEngineCall, InfoPushedOnChangeOnly) {
    TempDir d;
    TestHost h;
    FakeClock c;
    auto e = open(d, h, c);
    // The first call pushes info once even though no device was seeded. The second leaves the
    // content the same, so nothing more is sent.
    ASSERT_TRUE(e->DropDevice());
    ASSERT_TRUE(e->DropDevice());
    EXPECT_EQ(h.eventsNamed("info").size(), 1u);
    auto info = *e->Call("info", "[]");
    EXPECT_NE(info.find("\"os\":\"6.1.0\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"languages\":[\"fa-IR\",\"en-US\"]"), std::string::npos);
    EXPECT_NE(info.find("\"auto\":{\"key\":\"wifi|none\",\"kind\":\"normal\""), std::string::npos)
        << info;
}

TEST(appEngineCall, SmallFunctions) {
    // 1 * 10000 + 0 * 100 + 4 = 10004. Text that is not a version gives 0.
    EXPECT_EQ(buildNumber("1.0.4"), 10004);
    EXPECT_EQ(buildNumber("dev"), 0);
    // Windows 11 still reports itself as 10.0, so the leading 11 is mapped and only the build in
    // brackets is carried over.
    EXPECT_EQ(dottedOS("11 (22631)"), "10.0.22631");
    EXPECT_EQ(dottedOS("6.3 (9600)"), "6.3.9600");
    EXPECT_EQ(dottedOS("10.0.19045"), "10.0.19045");
    EXPECT_EQ(dottedOS("Windows"), "");
    auto now = base::Time::fromUnix(1797811200);
    EXPECT_EQ(retryAfter("120", now), 120);
    // The date lies 10 s after now, and now is moved back half a second. The 10.5 s wait is
    // rounded up to 11, so a retry never comes early.
    EXPECT_EQ(retryAfter(base::formatHTTPDate(base::Time::fromUnix(1797811210)), now.add(-500ms)),
              11);
    // A date 100 s in the past means no wait, which is 0; unreadable text below gives no value at
    // all, and callers must keep the two apart.
    EXPECT_EQ(retryAfter(base::formatHTTPDate(base::Time::fromUnix(1797811100)), now), 0);
    EXPECT_FALSE(retryAfter("soon", now));
    EXPECT_EQ(errorCode(R"({"error":{"code":"WG_KEY_IN_USE"}})"), "WG_KEY_IN_USE");
    EXPECT_EQ(errorCode("nope"), "");
}

TEST(appEngineTunnel, PreferenceChangesReachARunningTunnel) {
    TempDir d;
    FakeClock c;
    seedSecrets(d, c);
    TestHost h;
    h.service = [](const ipc::Request&) { return answer("connected"); };
    auto e = open(d, h, c);
    // Unblock fetches the "connected" state. Until the engine has seen it, it has no running
    // tunnel to send updates to.
    ASSERT_TRUE(e->Unblock());
    auto pr = e->Prefs();
    pr.ConnectAtLogin = true;  // not the service's business
    ASSERT_TRUE(e->SetPrefs(pr));
    EXPECT_TRUE(h.requestsOf("update").empty());
    pr.OnDemand = true;  // counts only together with autoOn
    ASSERT_TRUE(e->SetPrefs(pr));
    EXPECT_TRUE(h.requestsOf("update").empty());
    // Turning on autoOn also brings the stored onDemand into force, so this change alone triggers
    // an update, and that update carries OnDemand as true.
    pr.AutoOn = true;
    ASSERT_TRUE(e->SetPrefs(pr));
    auto ups = h.requestsOf("update");
    ASSERT_EQ(ups.size(), 1u);
    ASSERT_TRUE(ups[0].Update && ups[0].Update->Prefs);
    EXPECT_TRUE(ups[0].Update->Prefs->OnDemand);
    EXPECT_EQ(ups[0].Update->Prefs->Protocol, "auto");
}

TEST(appEngineCall, ProbeMeasuresConnects) {
    TempDir d;
    TestHost h;
    FakeClock c;
    auto e = open(d, h, c);
    auto srv = std::make_unique<net::testing::PlainServer>([](net::testing::Socket&) {});
    // The port is copied out because it is still needed after the server is destroyed, when the
    // same number serves as a closed port.
    int port = srv->port;
    auto ms = e->Probe(base::Context(), "127.0.0.1", port);
    ASSERT_TRUE(ms);
    // A loopback connect takes microseconds: kept with its fraction, not cut to 0.
    EXPECT_GT(*ms, 0);
    EXPECT_LT(*ms, 1000);
    // The call surface must deliver the time as a JSON number that keeps its fraction, so it is
    // parsed back and compared with 0 as well.
    auto called = base::json::parse(*e->Call("probe", "[\"127.0.0.1\", " + std::to_string(port) + "]"));
    ASSERT_TRUE(called && called->toDouble());
    EXPECT_GT(*called->toDouble(), 0);
    srv.reset();
    EXPECT_FALSE(e->Probe(base::Context(), "127.0.0.1", port));  // nothing listens now
    EXPECT_FALSE(e->Probe(base::Context(), "127.0.0.1", 0));
    // Probe itself fails on the closed port, while the same probe through Call turns that failure
    // into "null".
    EXPECT_EQ(*e->Call("probe", "[\"127.0.0.1\", " + std::to_string(port) + "]"), "null");
}
