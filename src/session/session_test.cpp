// The session driven through Handle as the pipe server drives it, over the
// fake core, with waits compressed by Scale.
#include <algorithm>
#include <memory>
#include <mutex>

#include "base/json.hpp"
#include "session/testing/fixture.hpp"

namespace ovrin::session::testing {
namespace {

// Compares whole elements, not parts of them, so a log check such as "block: wfp down" passes only
// for a line with exactly that text. Rewording a log message in the session breaks the tests that
// look for it here.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Works on its own copy, so it can wrap a startRecord call in place and leave the other
// preferences of the record as they were.
ipc::Start withKillSwitch(ipc::Start st) {
    st.Prefs.KillSwitch = true;
    return st;
}

// ---- requests and ownership ----------------------------------------------------

TEST_F(SessionTest, AnswersCarryTheBuildAndRefuseOtherVersions) {
    // Two different refusals share the answer "invalid": version 2 with a known op, then version 1
    // with an unknown one. The refused answer still carries the build and the status, so a client
    // of another version can learn which build it talks to.
    ipc::Request r;
    r.V = 2;
    r.Op = "state";
    auto st = s->Handle("S-1", 1, r);
    EXPECT_EQ(st.Error, "invalid");
    EXPECT_EQ(st.Build, "1.0.4");
    EXPECT_EQ(st.Status, "disconnected");
    r.V = 1;
    r.Op = "reboot";
    EXPECT_EQ(s->Handle("S-1", 1, r).Error, "invalid");
    st = desk.state();
    EXPECT_EQ(st.Error, "");
    // No run has been started here, yet Run already holds 26 characters. The next check asks again
    // and expects the same value, so it must not be made afresh for each answer.
    EXPECT_EQ(st.Run.size(), 26u);
    EXPECT_EQ(st.Run, desk.state().Run);
}

// Goes straight to Handle instead of through Desk and leaves Ack unset, so a pending batch stays
// pending and can be examined in the answer. Tests that need an unfiled batch use this. The 4242
// is the same number that the Keeper checks expect for the owner.
ipc::State ask(Session& s, const std::string& sid, const std::string& op) {
    ipc::Request r;
    r.V = 1;
    r.Op = op;
    return s.Handle(sid, 4242, r);
}

// A becomes the owner by starting and stays so until its stop. In that time B is refused with
// "busy" for state, stop and start alike, and A's tunnel must not notice. After the stop B may
// take over, and from then on A's leftovers must reach neither of them.
TEST_F(SessionTest, TwoUsersOwnership) {
    const std::string a = "S-1-5-21-1001";
    Desk b(*s, "S-1-5-21-2002", 777);
    desk.start(startRecord(normalResult("m-a", "loc-a")));
    // A never files its batch.
    ASSERT_TRUE(eventually([&] { return ask(*s, a, "state").Status == "connected"; }));

    // The refused answer is blank on purpose as well as "busy": it says "disconnected", without
    // location or batch, while A's own view in the same moment is "connected". One user's answers
    // must not tell about another user's run.
    auto st = b.state();
    EXPECT_EQ(st.Error, "busy");
    EXPECT_EQ(st.Status, "disconnected");
    EXPECT_EQ(st.LocationID, "");
    EXPECT_FALSE(st.Batch.has_value());
    st = b.stop();
    EXPECT_EQ(st.Error, "busy");
    EXPECT_EQ(ask(*s, a, "state").Status, "connected");
    st = b.start(startRecord(normalResult("m-b", "loc-b")));
    EXPECT_EQ(st.Error, "busy");
    EXPECT_EQ(ask(*s, a, "state").LocationID, "loc-a");

    // A stops without an Ack, so its batch is still unfiled when B starts. The ID is kept to prove
    // that B's start drops this batch instead of handing it to B.
    st = ask(*s, a, "stop");
    EXPECT_EQ(st.Status, "disconnected");
    ASSERT_TRUE(st.Batch.has_value());
    const std::string unfiled = st.Batch->ID;
    ASSERT_FALSE(st.Batch->Reports.empty());

    st = b.start(startRecord(normalResult("m-b", "loc-b")));
    EXPECT_EQ(st.Error, "");
    EXPECT_EQ(st.LocationID, "loc-b");
    b.waitStatus("connected");
    b.stop();
    // Without this check the loop below would pass on an empty list and prove nothing about whose
    // reports B received.
    ASSERT_FALSE(b.reports().empty());
    for (const auto& r : b.reports()) EXPECT_EQ(r.MachineID, "m-b");
    for (const auto& bt : b.batches()) EXPECT_NE(bt.ID, unfiled);
    // A, now the one who changed, finds nothing of its old run either.
    st = ask(*s, a, "state");
    EXPECT_EQ(st.Error, "");
    EXPECT_EQ(st.LocationID, "");
    EXPECT_FALSE(st.Batch.has_value());
}

// A start has to be checked completely before the running tunnel is touched. The number of engine
// starts taken here must be the same after four refused requests, and the state must still be
// "connected".
TEST_F(SessionTest, RefusedStartsLeaveTheRunningTunnelAlone) {
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    const int starts = core.count("start wireguard");

    // Each record differs from a good one in one field: a Config of 65537 spaces, one byte more
    // than 64 KiB; a Config with the kind "odd"; and a country code in lower case.
    auto big = startRecord(normalResult());
    big.Config = std::string(65537, ' ');
    auto broken = startRecord(normalResult());
    broken.Config = R"({"machineId":"m","locationId":"l","kind":"odd"})";
    auto badStart = startRecord(normalResult());
    badStart.Country = "de";
    for (const auto& rec : {big, broken, badStart}) {
        auto st = desk.start(rec);
        EXPECT_EQ(st.Error, "invalid");
        // The refusal says "disconnected" although the tunnel is up, as the state request further
        // down shows. The status in an error answer is therefore not the status of the run.
        EXPECT_EQ(st.Status, "disconnected");
    }
    // The fourth refusal: the op is "start", but there is no start record with it.
    ipc::Request noRecord;
    noRecord.Op = "start";
    EXPECT_EQ(desk.send(noRecord).Error, "invalid");
    auto st = desk.state();
    EXPECT_EQ(st.Status, "connected");
    EXPECT_EQ(core.count("start wireguard"), starts);
}

// ---- the kill-switch block ---------------------------------------------------------

struct Lift {
    // Also becomes the test's name suffix, where GoogleTest accepts letters and digits but no
    // spaces, and needs each one to be different.
    const char* name;
    // The cases are built before a fixture exists, so the action is handed the fixture when the
    // test runs. It can then use the desk, the core and the session of that test.
    std::function<void(SessionTest&)> action;
    bool armed = false;  // a run with the kill switch is up afterwards
};
// GoogleTest finds this overload through the namespace of the type and prints the case by name.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const Lift& c, std::ostream* os) {
    *os << c.name;
}

class BlockLift : public SessionTest, public ::testing::WithParamInterface<Lift> {
  public:
    void lift() { GetParam().action(*this); }
};

// Every case starts from the same point: a run with the kill switch came up and was stopped with
// hold. The action of the case then has to take the block away. Where armed is set, a new run with
// the kill switch is up by then and the owner stays recorded; otherwise the record must go as
// well.
TEST_P(BlockLift, StopWithHoldKeepsTheBlockUntilLifted) {
    // The guard's lease test matters only when the owner is gone.
    remake([](SessionOptions& o) { o.Lease = 150ms; });
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("connected");
    auto st = desk.stop(true);
    EXPECT_EQ(st.Status, "disconnected");
    EXPECT_TRUE(st.Blocked);
    EXPECT_EQ(core.count("block on"), 1);
    // The held block outlives a crash, for its owner.
    EXPECT_EQ(core.kept(), (Keeper{"S-1-5-21-1001", 4242}));
    // Another user sees the block, and no run.
    auto other = Desk(*s, "S-other").state();
    EXPECT_TRUE(other.Blocked);
    EXPECT_EQ(other.Error, "");

    lift();
    // The action can return before the block is gone: the lease case merely changes a flag and
    // leaves the work to the guard. So the call, the state and the record are waited for rather
    // than read once.
    EXPECT_TRUE(core.waitFor("block off"));
    EXPECT_TRUE(eventually([&] { return !Desk(*s, "S-other").state().Blocked; }));
    if (GetParam().armed) {
        EXPECT_EQ(core.kept(), (Keeper{"S-1-5-21-1001", 4242}));
    } else {
        EXPECT_TRUE(eventually([&] { return !core.kept(); }));
    }
}

// One case for each way out of a held block: any user's "open", a stop without hold, a new tunnel,
// the preference switched off, an owner who is gone, and closing the session.
INSTANTIATE_TEST_SUITE_P(
    Session, BlockLift,
    ::testing::Values(Lift{"OpenFromAnotherUser",
                           [](SessionTest& t) { Desk(*t.s, "S-other").open(); }},
                      Lift{"StopWithoutHold", [](SessionTest& t) { t.desk.stop(false); }},
                      Lift{"NewRunComesUp",
                           [](SessionTest& t) {
                               t.desk.start(withKillSwitch(startRecord(normalResult())));
                               t.desk.waitStatus("connected");
                           },
                           true},
                      Lift{"UpdateTurnsKillSwitchOff",
                           [](SessionTest& t) {
                               ipc::Update u;
                               // Filled by position: the first value is the protocol and the
                               // second the kill switch, false here. Swapping the flags would
                               // compile and change what the case tests.
                               u.Prefs = ipc::Prefs{"auto", false, false, false};
                               EXPECT_EQ(t.desk.update(u).Error, "");
                           }},
                      Lift{"OwnerGonePastLease",
                           [](SessionTest& t) {
                               // Silent but alive: the guard keeps the block.
                               std::this_thread::sleep_for(400ms);
                               // The sleep of 400 ms is well past the lease of 150 ms, so the
                               // guard has had to ask about the owner. This check shows that the
                               // block stayed because the owner was found alive, not because
                               // nobody asked.
                               EXPECT_GT(t.core.aliveCalls(), 0);
                               EXPECT_EQ(t.core.count("block off"), 0);
                               t.core.alive = false;
                           }},
                      Lift{"Close", [](SessionTest& t) { t.s->Close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, KillSwitchIsKeptOnlyWhileItsRunIsUp) {
    // Without the kill switch nothing is kept.
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    EXPECT_FALSE(core.kept());
    // Turned on while up: kept from then; turned off: dropped.
    ipc::Update u;
    // The record is read right after update returns, with no waiting, so it has to be written or
    // dropped before the answer goes out. A delayed write would leave a gap in which a crash loses
    // the kill switch.
    u.Prefs = ipc::Prefs{"auto", true, false, false};
    EXPECT_EQ(desk.update(u).Error, "");
    EXPECT_EQ(core.kept(), (Keeper{"S-1-5-21-1001", 4242}));
    u.Prefs->KillSwitch = false;
    EXPECT_EQ(desk.update(u).Error, "");
    EXPECT_FALSE(core.kept());
    desk.stop(false);

    // A first connect that fails keeps nothing; one that comes up does, until a clean stop.
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("connected");
    EXPECT_EQ(core.kept(), (Keeper{"S-1-5-21-1001", 4242}));
    desk.stop(false);
    EXPECT_FALSE(core.kept());
    EXPECT_FALSE(desk.state().Blocked);
}

// Restore stands for a service that starts again and finds a record from before. The record
// carries 777 while the desk later appears as 4242, so the test can see whether it still names the
// old program or already the new one.
TEST_F(SessionTest, RestoredKillSwitchIsHeldUntilTheOwnerComesBackOrOpens) {
    remake([](SessionOptions& o) { o.Lease = 150ms; });
    s->Restore({"S-1-5-21-1001", 777});
    EXPECT_EQ(core.count("block on"), 1);
    EXPECT_EQ(core.kept(), (Keeper{"S-1-5-21-1001", 777}));
    // Held for the owner: others see the block and cannot stop it.
    Desk other(*s, "S-other");
    EXPECT_TRUE(other.state().Blocked);
    // For a user who is not the owner, stop has no effect on the block, whereas "open" at the end
    // of this test lifts it. The two requests must not be merged.
    other.stop(false);
    EXPECT_TRUE(other.state().Blocked);
    // The owner's program still runs, silent past the lease: the block stays.
    std::this_thread::sleep_for(400ms);
    EXPECT_GT(core.aliveCalls(), 0);
    EXPECT_EQ(core.count("block off"), 0);
    // Its program reconnects: the new run lifts the block and keeps the switch.
    desk.start(withKillSwitch(startRecord(normalResult())));
    EXPECT_FALSE(desk.waitStatus("connected").Blocked);
    // The record now names 4242 instead of 777: the new run replaced the restored record with its
    // own, and the stop without hold then clears it.
    EXPECT_EQ(core.kept(), (Keeper{"S-1-5-21-1001", 4242}));
    desk.stop(false);
    EXPECT_FALSE(core.kept());

    // Restored again: "open" from anyone lifts it and drops the record.
    s->Restore({"S-1-5-21-1001", 777});
    EXPECT_TRUE(other.open().Blocked == false);
    EXPECT_FALSE(core.kept());
}

TEST_F(SessionTest, RestoredKillSwitchWhoseBlockFailsIsDropped) {
    // Turning the block on fails, turning it off works. That is the pair needed to see what
    // remains after a failed attempt.
    core.onBlock([](bool on) -> base::Status {
        if (on) return base::fail("wfp down");
        return {};
    });
    s->Restore({"S-1-5-21-1001", 777});
    EXPECT_FALSE(desk.state().Blocked);
    // The earlier process's block is removed rather than left for good.
    EXPECT_EQ(core.keepCalls(), 1);
    EXPECT_FALSE(core.kept());
    EXPECT_TRUE(contains(logs(), "block: wfp down"));
}

TEST_F(SessionTest, NewRunAfterHoldKeepsBlockUntilItComesUp) {
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("connected");
    desk.stop(true);
    // The next run's first connect fails: the block stays, and that failure
    // places none of its own.
    core.handshakes = false;
    // Both settings are needed to make a connect fail. Without handshakes WireGuard does not come
    // up, but the proxy core would, so its probe has to fail too.
    core.onProbe([](const base::Context&, const std::string&) { return base::fail("dead"); });
    // This run does not ask for the kill switch, yet the block held from the run before it stays.
    // It is lifted by a tunnel that comes up, not by the attempt to start one.
    desk.start(startRecord(normalResult()));
    auto st = desk.waitStatus("disconnected");
    EXPECT_TRUE(st.Blocked);
    EXPECT_EQ(core.count("block on"), 1);
    EXPECT_EQ(core.count("block off"), 0);
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
}

// The kill switch is on, but the tunnel was never up. A block is placed for a tunnel that was lost
// or stopped with hold, so a failed first connect leaves the computer online.
TEST_F(SessionTest, FirstConnectFailurePlacesNoBlock) {
    core.handshakes = false;
    core.onProbe([](const base::Context&, const std::string&) { return base::fail("dead"); });
    desk.start(withKillSwitch(startRecord(normalResult())));
    auto st = desk.waitStatus("disconnected");
    EXPECT_FALSE(st.Blocked);
    EXPECT_EQ(core.count("block on"), 0);
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
    // Nobody owns the idle session now.
    EXPECT_EQ(Desk(*s, "S-other").state().Error, "");
}

// The hold was asked for but could not be kept. The answer says plainly that nothing is blocked,
// the log holds the cause, and the session is free for the next user.
TEST_F(SessionTest, BlockFailureIsLoggedAndNotReported) {
    core.onBlock([](bool on) -> base::Status {
        if (on) return base::fail("wfp down");
        return {};
    });
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("connected");
    auto st = desk.stop(true);
    EXPECT_FALSE(st.Blocked);
    EXPECT_TRUE(contains(logs(), "block: wfp down"));
    // Nothing holds the session: another user may start.
    EXPECT_EQ(Desk(*s, "S-other").start(startRecord(normalResult())).Error, "");
}

// ---- connect sequence ------------------------------------------------------------

base::Status dead(const base::Context&, const std::string&) {
    // Passed to onProbe by name, next to handshakes = false, so that neither WireGuard nor the
    // proxy core can come up.
    return base::fail("no traffic");
}

// A row pairs what goes in, that is the preference, the result's order and records and the
// remembered step, with the engines that must be started and their order.
struct Order {
    const char* name;
    std::string protocol;              // the preference
    std::vector<std::string> order;    // the result's protocol order
    std::vector<std::string> records;  // the result's engine records
    // Empty when nothing is remembered. Otherwise it is stored for the network and the kind this
    // run uses, so that it applies to it.
    std::optional<connect::Step> remembered;
    std::vector<std::string> starts;  // engines started, in order
};

void PrintTo(const Order& c, std::ostream* os) {
    *os << c.name;
}

class StepOrder : public SessionTest, public ::testing::WithParamInterface<Order> {};

// Everything is made to fail so that the whole sequence shows: a step that worked would end it and
// hide the ones after it. Each engine that was started must leave one failure report, in the same
// order, and the run ends with one stop reason.
TEST_P(StepOrder, TriesTheStepsInTurnAndReportsEachStartedOne) {
    const auto& c = GetParam();
    core.handshakes = false;
    core.onProbe(dead);
    auto st = startRecord(result("m-1", "loc-1", "normal", c.order, c.records));
    st.Prefs.Protocol = c.protocol;
    if (c.remembered)
        st.Memory = connect::Memory{{"wifi|AS64500", "normal", *c.remembered, clock.now()}};
    desk.start(st);
    auto end = desk.waitStatus("disconnected");
    EXPECT_EQ(startsOf(core.calls()), c.starts);
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
    auto reports = desk.reports();
    // Stops the test on a mismatch, because the loop uses the index of a report to look into
    // c.starts.
    ASSERT_EQ(reports.size(), c.starts.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].Outcome, "failure");
        EXPECT_EQ(reports[i].MachineID, "m-1");
        EXPECT_EQ(reports[i].Network, "AS64500");
        EXPECT_EQ(reports[i].At.offset, 0);
        // Engine names and reported protocols differ: the engine "raw" is reported as
        // "vless-reality", while WireGuard has the same name in both.
        EXPECT_EQ(reports[i].Protocol, c.starts[i] == "wireguard" ? "wireguard" : "vless-reality");
    }
    // A remembered step that failed is forgotten.
    EXPECT_TRUE(end.Memory.empty());
    // No gate on a first connect without the kill switch.
    EXPECT_EQ(core.count("gate on"), 0);
}

// The preference outranks the order of the result: with "vless-reality" the result lists just
// wireguard, yet raw is started because its record exists. A remembered step moves to the front
// and the others follow. "xhttp" has no record, so it is neither started nor reported. An empty
// order means wireguard, then raw.
INSTANTIATE_TEST_SUITE_P(
    Session, StepOrder,
    ::testing::Values(
        Order{"BackendOrder",
              "auto",
              {"wireguard", "raw"},
              {"wireguard", "raw"},
              {},
              {"wireguard", "raw"}},
        Order{"RememberedFirst",
              "auto",
              {"wireguard", "raw"},
              {"wireguard", "raw"},
              connect::kRealityRawStep,
              {"raw", "wireguard"}},
        Order{"PreferenceFixesWireGuard",
              "wireguard",
              {"raw", "wireguard"},
              {"wireguard", "raw"},
              {},
              {"wireguard"}},
        Order{"PreferenceFixesReality",
              "vless-reality",
              {"wireguard"},
              {"wireguard", "raw"},
              {},
              {"raw"}},
        Order{"MissingRecordSkipped",
              "auto",
              {"xhttp", "wireguard"},
              {"wireguard"},
              {},
              {"wireguard"}},
        Order{"DefaultOrder", "auto", {}, {"wireguard", "raw"}, {}, {"wireguard", "raw"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, SuccessFollowsOneFailurePerEarlierStartedStep) {
    // Shared: the session outlives the test's body.
    struct Seen {
        // The session calls the Steps hook while the test body may be reading the list, so both
        // sides take this lock.
        std::mutex mu;
        std::vector<StepFigures> figures;
    };
    auto seen = std::make_shared<Seen>();
    remake([seen](SessionOptions& o) {
        o.Steps = [seen](const StepFigures& f) {
            std::lock_guard l(seen->mu);
            seen->figures.push_back(f);
        };
    });
    core.handshakes = false;  // WireGuard never comes up; the proxy core does
    desk.start(startRecord(normalResult()));
    // Meanwhile the state names the step being tried.
    auto trying = desk.waitFor(
        [](const ipc::State& s) { return s.Status != "connecting" || !s.Protocol.empty(); });
    // The wait above also ends when the status leaves "connecting". A run that finished without
    // naming a step therefore fails here at once instead of running into the timeout.
    EXPECT_EQ(trying.Status, "connecting");
    EXPECT_EQ(trying.Protocol, "wireguard");
    auto st = desk.waitStatus("connected");
    {
        // Each started step gives its figures: no probe without a handshake.
        std::lock_guard l(seen->mu);
        const auto& figures = seen->figures;
        ASSERT_EQ(figures.size(), 2u);
        EXPECT_EQ(figures[0].step, connect::kWireGuardStep);
        EXPECT_FALSE(figures[0].up);
        // WireGuard is judged by its handshake first: none came, so no probe was spent on it. The
        // proxy core has no such stage, and a single probe that passed was enough to call it up.
        EXPECT_EQ(figures[0].probes, 0);
        EXPECT_EQ(figures[1].step, connect::kRealityRawStep);
        EXPECT_TRUE(figures[1].up);
        EXPECT_EQ(figures[1].probes, 1);
    }
    EXPECT_EQ(st.Protocol, "vless-reality");
    auto reports = desk.waitFor([](const ipc::State&) { return true; }).Batch;
    auto all = desk.reports();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Protocol, "wireguard");
    EXPECT_EQ(all[0].Outcome, "failure");
    EXPECT_EQ(all[1].Protocol, "vless-reality");
    EXPECT_EQ(all[1].Transport, "raw");
    EXPECT_EQ(all[1].Outcome, "success");
    EXPECT_EQ(all[1].Kind, "normal");
    EXPECT_EQ(all[1].CountryCode, "DE");
    // What worked is remembered for this network. With this entry a later start would try raw
    // before wireguard, as the RememberedFirst case of StepOrder shows.
    ASSERT_EQ(st.Memory.size(), 1u);
    EXPECT_EQ(st.Memory[0].Network, "wifi|AS64500");
    EXPECT_EQ(st.Memory[0].Step, connect::kRealityRawStep);
    // The engine got the account's key in its configuration.
    EXPECT_NE(core.lastUAPI().find("private_key=0707"), std::string::npos);
}

TEST_F(SessionTest, EngineStartIsRetriedOnlyWhenItFailedFast) {
    // Fails at once: one retry after the pause, then the next step.
    core.onStart([](const std::string& e) -> base::Status {
        if (e == "wireguard") return base::fail("boom");
        return {};
    });
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    // The second "wireguard" is the single retry. Failing again leads to the next step, not to
    // another retry.
    EXPECT_EQ(startsOf(core.calls()), (std::vector<std::string>{"wireguard", "wireguard", "raw"}));
    EXPECT_TRUE(contains(logs(), "start wireguard: boom"));
    desk.stop();

    // Fails after 6 s: no retry.
    core.onStart([this](const std::string& e) -> base::Status {
        if (e != "wireguard") return {};
        // The clock is moved instead of sleeping: the hook returns at once, but on the session's
        // clock the start took 6 s, which is too long to count as a fast failure.
        clock.advance(6s);
        return base::fail("slow boom");
    });
    // The call list keeps growing over both runs. The length before the second start is remembered
    // so that the first run's entries can be cut off.
    const size_t before = core.calls().size();
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    auto calls = core.calls();
    calls.erase(calls.begin(), calls.begin() + before);
    EXPECT_EQ(startsOf(calls), (std::vector<std::string>{"wireguard", "raw"}));
}

TEST_F(SessionTest, GateIsUpFromBeforeTheStopUntilTheEngineStarted) {
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("connected");
    // The order is the point of this check. The gate closes before the old engine is stopped and
    // opens after the new one has started, so there is no moment without both an engine and a
    // gate. The stop is sent on a first connect too.
    EXPECT_EQ(core.calls(), (std::vector<std::string>{"gate on", "stop", "routes 203.0.113.5/32",
                                                      "start wireguard", "gate off"}));

    // A gate that cannot be set ends the attempt before any engine.
    desk.stop();
    core.onGate([](bool on) -> base::Status {
        if (on) return base::fail("no filter engine");
        return {};
    });
    // Compared after the failed attempt: a kill-switch run whose gate cannot be set must not go on
    // to an engine, since its traffic could then leave unprotected.
    const int starts = static_cast<int>(startsOf(core.calls()).size());
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("disconnected");
    EXPECT_EQ(static_cast<int>(startsOf(core.calls()).size()), starts);
    // The reason is TUNNEL_FAILED and not SERVER_UNREACHABLE, because no engine was started and
    // nothing was learned about the server.
    EXPECT_EQ(desk.stopReasons().back(), "TUNNEL_FAILED");
    EXPECT_TRUE(contains(logs(), "gate: no filter engine"));
}

TEST_F(SessionTest, DirectRoutesBypassOnlyInIranWithoutKillSwitch) {
    struct Case {
        std::string country;
        bool killSwitch;
        std::string routes;
    };
    for (const auto& c : std::vector<Case>{
             {"IR", false, "routes 203.0.113.5/32,5.160.0.0/16"},
             {"IR", true, "routes 203.0.113.5/32"},
             {"DE", false, "routes 203.0.113.5/32"},
         }) {
        SCOPED_TRACE(c.country + (c.killSwitch ? " with kill switch" : ""));
        auto st = startRecord(normalResult());
        st.Country = c.country;
        st.Prefs.KillSwitch = c.killSwitch;
        st.Prefs.DirectSites = true;
        st.Routes = connect::DirectRoutes{1, "IR", clock.now(), {"5.160.0.0/16"}, {}};
        // The second and third cases expect the same text, so the count is compared with its value
        // before this start and not with 1.
        const int before = core.count(c.routes);
        desk.start(st);
        desk.waitStatus("connected");
        EXPECT_EQ(core.count(c.routes), before + 1);
        desk.stop();
        // The clean-up: engine, routes, gate, then the block of the stop.
        auto calls = core.calls();
        // Guards the step back of four from the end, which would be invalid on a shorter list.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
                  (std::vector<std::string>{"stop", "routes -", "gate off", "block off"}));
    }
}

// Adds what the service may do by itself. Fields left out of the braces keep their defaults, so
// each test names just the locations and flags it depends on.
ipc::Start automatic(std::string config, ipc::Auto a) {
    auto st = startRecord(std::move(config));
    st.Auto = std::move(a);
    return st;
}

TEST_F(SessionTest, StealthFallbackAsksTwiceOnProvisionTimeout) {
    core.handshakes = false;
    // The normal location's raw step is blocked too; only the stealth
    // location's engine, started after both answers, carries traffic.
    std::atomic<bool> fellBack{false};
    // Up to the second backend answer raw fails, so the normal location runs out of steps:
    // wireguard for want of a handshake, raw for want of a probe. Afterwards raw passes while
    // wireguard still could not come up.
    core.onProbe([&](const base::Context&, const std::string& engine) -> base::Status {
        if (engine == "raw" && fellBack) return {};
        return base::fail("blocked");
    });
    backend.push(Reply::error(503, "PROVISION_TIMEOUT"));
    const std::string body = stealthResult("m-st", "loc-st");
    backend.push(Reply::ok(body, "Sun, 20 Dec 2026 21:00:00 GMT"));
    // The flag is set when an engine starts and the backend has been asked twice. The first start
    // for which that holds is the stealth location's, so a normal step cannot pass by accident.
    core.onStart([&](const std::string&) -> base::Status {
        if (backend.count() == 2) fellBack = true;
        return {};
    });

    desk.start(automatic(normalResult(), {.Stealth = "st-1"}));
    auto st = desk.waitStatus("connected");
    EXPECT_EQ(st.Kind, "stealth");
    EXPECT_EQ(st.LocationID, "loc-st");

    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        // No tunnel carries traffic at this point, so both requests go out directly. A try made
        // from a running tunnel expects the opposite.
        EXPECT_FALSE(r.through);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/connect");
        // Both requests must be the same, since the second repeats the first after the timeout.
        // The body is compared as text, so the order of its keys counts.
        EXPECT_EQ(
            r.body,
            R"({"countryCode":"DE","deviceId":"dev-1","kind":"stealth","locationId":"st-1"})");
        EXPECT_EQ(r.header.at("Authorization"), "Device tok-1");
        EXPECT_EQ(r.header.at("Content-Type"), "application/json");
    }
    st = desk.waitFor([](const ipc::State& s) { return !s.LastGood.empty(); });
    // The good host is the one that gave the usable answer, the second request. The sync time
    // comes from that answer's Date header, 21:00:00 GMT on 20 December 2026, and not from the
    // local clock.
    EXPECT_EQ(st.LastGood, seen[1].host);
    EXPECT_EQ(base::formatRFC3339(st.LastSyncAt), "2026-12-20T21:00:00Z");

    EXPECT_EQ(desk.configs(), std::vector<std::string>{body});
    EXPECT_EQ(desk.notices(), std::vector<std::string>{"AUTO_STEALTH"});
    auto kinds = desk.lastKinds();
    ASSERT_TRUE(kinds.has_value());
    ASSERT_EQ(kinds->size(), 1u);
    EXPECT_EQ((*kinds)[0].Network, "wifi|AS64500");
    EXPECT_EQ((*kinds)[0].Kind, "stealth");
    // The fallback's own attempt is marked automatic; the user's were not.
    auto reports = desk.reports();
    // Two failures from the normal location, wireguard and raw, then the success of the stealth
    // location.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(reports[0].Auto);
    EXPECT_FALSE(reports[1].Auto);
    EXPECT_TRUE(reports[2].Auto);
    EXPECT_EQ(reports[2].MachineID, "m-st");
    EXPECT_EQ(reports[2].Outcome, "success");
}

TEST_F(SessionTest, StealthFallbackFailuresMapToStopReasons) {
    struct Case {
        std::vector<Reply> replies;
        std::string reason;
    };
    // Just two answers have a reason of their own, the 401 and the blocked account. The rest end
    // as SERVER_UNREACHABLE: other error codes, a body that is no JSON, silence, a normal result
    // where a stealth one was asked for, and a result with nothing but its kind.
    const std::vector<Case> cases = {
        {{Reply::error(401, "UNAUTHENTICATED")}, "TOKEN_INVALID"},
        {{Reply::error(403, "ACCOUNT_BLOCKED")}, "ACCOUNT_BLOCKED"},
        {{Reply::error(409, "LOCATION_UNAVAILABLE")}, "SERVER_UNREACHABLE"},
        {{Reply{500, "not json"}}, "SERVER_UNREACHABLE"},
        {{}, "SERVER_UNREACHABLE"},  // no answer from any host
        {{Reply::ok(normalResult())}, "SERVER_UNREACHABLE"},
        {{Reply::ok(R"({"kind":"stealth"})")}, "SERVER_UNREACHABLE"},
    };
    core.handshakes = false;
    core.onProbe(dead);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        for (const auto& r : c.replies) backend.push(r);
        desk.start(automatic(normalResult(), {.Stealth = "st-1"}));
        desk.waitStatus("disconnected");
        ASSERT_FALSE(desk.stopReasons().empty());
        // The same desk runs all the cases and its list of reasons grows, so the last entry is the
        // one that belongs to this case.
        EXPECT_EQ(desk.stopReasons().back(), c.reason);
    }
    // Only usable results reach the desktop program.
    EXPECT_EQ(desk.configs(), std::vector<std::string>{normalResult()});
}

// The fallback is for a location that engines could not reach. Here none started at all, so the
// run ends with TUNNEL_FAILED and the backend is not asked.
TEST_F(SessionTest, NoStealthFallbackWhenNoNormalEngineStarts) {
    core.onStart([](const std::string&) { return base::fail("no adapter"); });
    desk.start(automatic(normalResult(), {.Stealth = "st-1"}));
    desk.waitStatus("disconnected");
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"TUNNEL_FAILED"});
    EXPECT_EQ(backend.count(), 0u);
}

TEST_F(SessionTest, NoStealthFallbackRightAfterTheNetworkCameBack) {
    core.handshakes = false;
    core.onProbe(dead);
    core.setInterface("wifi", false);
    // Holds the engine start until the outage has been noticed. If the interface came back sooner,
    // the watcher could miss it, and the failure would then count as a blocked location and ask
    // for the fallback.
    core.onStart([this](const std::string&) -> base::Status {
        // Let the watcher see the network down, then bring it back.
        eventually([this] { return core.downLooks() >= 3; });
        core.setInterface("wifi", true);
        return {};
    });
    desk.start(automatic(normalResult(), {.Stealth = "st-1"}));
    desk.waitStatus("disconnected");
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
    EXPECT_EQ(backend.count(), 0u);
}

TEST_F(SessionTest, MovingBackGivesUpAfterThirteenSeconds) {
    // The normal WireGuard attempt alone outlasts the move-back window
    // (13 s / Scale = 65 ms), so the raw step is never tried.
    core.onStart([&](const std::string& e) -> base::Status {
        if (e == "wireguard") std::this_thread::sleep_for(150ms);
        return {};
    });
    core.handshakes = false;
    backend.push(Reply::ok(stealthResult()));
    auto st = automatic(normalResult(), {.Stealth = "st-1", .MoveBack = true});
    st.Kinds = connect::Kinds{
        {.Network = "wifi|AS64500", .Kind = "stealth", .Since = clock.now(), .Used = clock.now()}};
    desk.start(st);
    auto state = desk.waitStatus("connected");
    EXPECT_EQ(state.Kind, "stealth");
    // The raw here belongs to the stealth location. Had the normal location's raw step been tried
    // as well, the list would hold it twice.
    EXPECT_EQ(startsOf(core.calls()), (std::vector<std::string>{"wireguard", "raw"}));
    // The network was on stealth before and still is, so there is no change to tell the user
    // about.
    EXPECT_TRUE(desk.notices().empty());
    auto kinds = desk.lastKinds();
    ASSERT_TRUE(kinds.has_value());
    EXPECT_EQ((*kinds)[0].Kind, "stealth");
    // The failed move is noted on the network's entry: the backoff goes to 1 and a time for the
    // next normal try is set, while the kind stays "stealth".
    EXPECT_EQ((*kinds)[0].Backoff, 1);
    EXPECT_FALSE((*kinds)[0].NextNormalTry.isZero());
}

TEST_F(SessionTest, MovingBackThatWorksTellsAutoNormal) {
    auto st = automatic(normalResult(), {.Stealth = "st-1", .MoveBack = true});
    st.Kinds = connect::Kinds{
        {.Network = "wifi|AS64500", .Kind = "stealth", .Since = clock.now(), .Used = clock.now()}};
    desk.start(st);
    auto state = desk.waitStatus("connected");
    EXPECT_EQ(state.Kind, "normal");
    // The predicate ignores the state it is given and looks at what the desk has collected;
    // waitFor is used for its polling.
    state = desk.waitFor([&](const ipc::State&) { return !desk.notices().empty(); });
    EXPECT_EQ(desk.notices(), std::vector<std::string>{"AUTO_NORMAL"});
    auto kinds = desk.lastKinds();
    ASSERT_TRUE(kinds.has_value());
    EXPECT_EQ((*kinds)[0].Kind, "normal");
    // A move that worked turns the entry to "normal" and stamps the time of the move, where the
    // failed one in the test above raised the backoff.
    EXPECT_FALSE((*kinds)[0].MovedAt.isZero());
    // The move-back attempt's report is marked automatic.
    ASSERT_EQ(desk.reports().size(), 1u);
    EXPECT_TRUE(desk.reports()[0].Auto);
}

// ---- monitor ----------------------------------------------------------------------

// Fails the next n probes, then lets them through again.
struct FailingProbes {
    // Atomic because the test sets it while the probe hook reads it during a run.
    std::atomic<int> left{0};
    // Replaces the number still left instead of adding to it, so failing(0) makes the probes pass
    // again at once.
    void operator()(int n) { left = n; }
    // After failing(3) the next three calls fail and take the count from 3 to 0; the fourth
    // passes.
    base::Status probe() {
        if (left > 0) {
            --left;
            return base::fail("probe failed");
        }
        return {};
    }
};

// Three failures are set, so the tunnel is declared dead on the third failed monitor probe, and
// passes such as 3, 6 and 9 are the ones that probe. The service then fetches the same stealth
// location again and rebuilds onto the result.
TEST_F(SessionTest, ProxyCoreProbesEveryThirdPassAndReconnectsAfterThreeFailures) {
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    const std::string fresh = stealthResult("m-2", "loc-st2");
    backend.push(Reply::ok(fresh));
    desk.start(startRecord(stealthResult()));
    desk.waitStatus("connected");
    const size_t probesBefore = core.probePasses().size();
    failing(3);

    ASSERT_TRUE(eventually([&] { return backend.count() == 1; }));
    auto seen = backend.seen();
    EXPECT_FALSE(seen[0].through);
    EXPECT_EQ(
        seen[0].body,
        R"({"countryCode":"DE","deviceId":"dev-1","kind":"stealth","locationId":"loc-stealth"})");
    // Both conditions are needed: the old tunnel may still be shown as "connected" until the new
    // location takes over.
    auto st = desk.waitFor(
        [](const ipc::State& s) { return s.Status == "connected" && s.LocationID == "loc-st2"; });
    EXPECT_EQ(st.Protocol, "vless-reality");
    // Three failed monitor probes, each on a pass divisible by three.
    auto passes = core.probePasses();
    ASSERT_GE(passes.size(), probesBefore + 3);
    for (size_t i = probesBefore; i < probesBefore + 3; ++i) EXPECT_EQ(passes[i] % 3, 0) << i;
    // The rebuild was gated, once.
    EXPECT_EQ(core.count("gate on"), 1);
    EXPECT_EQ(startsOf(core.calls()), (std::vector<std::string>{"raw", "raw"}));

    // Steady again, so a later failure may reconnect once more; every fetched
    // result reaches the desktop program once, in order.
    const std::string fresher = stealthResult("m-3", "loc-st3");
    backend.push(Reply::ok(fresher));
    failing(3);
    desk.waitFor(
        [](const ipc::State& s) { return s.Status == "connected" && s.LocationID == "loc-st3"; });
    EXPECT_EQ(desk.configs(), (std::vector<std::string>{fresh, fresher}));
}

// Decides which location a dead normal tunnel reconnects to. A stealth or dead-stealth location,
// when given, is asked for and the network turns to "stealth". A network pinned to normal ignores
// it and asks for its own location, loc-n, again.
TEST_F(SessionTest, ReconnectTargetOfAnAutomaticNormalRun) {
    struct Case {
        const char* name;
        ipc::Auto a;
        bool pinnedNormal;
        std::string body;    // of the reconnect request
        std::string notice;  // once the tunnel is back
        std::string kind;    // of the network afterwards, empty when no kind was sent
    };
    const std::vector<Case> cases = {
        {"stealth location",
         {.Stealth = "st-1"},
         false,
         R"({"countryCode":"DE","deviceId":"dev-1","kind":"stealth","locationId":"st-1"})",
         "AUTO_STEALTH",
         "stealth"},
        {"dead-stealth location",
         {.DeadStealth = "ds-1"},
         false,
         R"({"countryCode":"DE","deviceId":"dev-1","kind":"stealth","locationId":"ds-1"})",
         "AUTO_STEALTH",
         "stealth"},
        {"pinned to normal",
         {.DeadStealth = "ds-1"},
         true,
         R"({"countryCode":"DE","deviceId":"dev-1","kind":"normal","locationId":"loc-n"})",
         "",
         ""},  // the network's kind is left alone
    };
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d(*s, std::string("S-") + c.name);  // a new user starts clean
        const size_t before = backend.count();
        // A normal location served by the proxy core, so its health is probed.
        auto st = automatic(result("m-n", "loc-n", "normal", {"raw"}, {"raw"}), c.a);
        if (c.pinnedNormal) {
            st.Kinds = connect::Kinds{{.Network = "wifi|AS64500",
                                       .Kind = "normal",
                                       .Since = clock.now(),
                                       .Used = clock.now(),
                                       .Pinned = true}};
        }
        const std::string fetched = c.pinnedNormal
                                        ? result("m-n2", "loc-n", "normal", {"raw"}, {"raw"})
                                        : stealthResult("m-st", "loc-st");
        backend.push(Reply::ok(fetched));
        d.start(st);
        d.waitStatus("connected");
        failing(3);
        ASSERT_TRUE(eventually([&] { return backend.count() == before + 1; }));
        EXPECT_EQ(backend.seen().back().body, c.body);
        EXPECT_FALSE(backend.seen().back().through);
        // Status alone is not enough, since the old tunnel was "connected" too. The fetched result
        // and, where one is due, the notice must have arrived before the lists are compared.
        d.waitFor([&](const ipc::State& s) {
            return s.Status == "connected" && d.configs().size() == 1 &&
                   (c.notice.empty() || !d.notices().empty());
        });
        EXPECT_EQ(d.notices(), c.notice.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.notice});
        auto kinds = d.lastKinds();
        if (c.kind.empty()) {
            // For the pinned network no kinds may be sent at all, which is more than sending them
            // unchanged.
            EXPECT_FALSE(kinds.has_value());
        } else {
            ASSERT_TRUE(kinds.has_value());
            EXPECT_EQ((*kinds)[0].Kind, c.kind);
        }
        // The rebuild onto a stealth target is the service's own doing.
        const auto reports = d.reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().Auto, !c.pinnedNormal);
        d.stop();
    }
}

TEST_F(SessionTest, StaleWireGuardHandshakeIsReconnectedAtThePeriodicCheck) {
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    backend.push(Reply::ok(normalResult("m-2", "loc-2")));
    // Waiting for the first adapter look makes sure that the monitor is running before the clock
    // is frozen.
    ASSERT_TRUE(eventually([&] { return core.adapterCalls() > 0; }));  // the monitor runs
    // Time runs only with the watcher's looks, each well under the gap that
    // would count as the network coming back, so 180 s pass smoothly.
    clock.freeze(true);
    const base::Time since = clock.now();
    core.stepClockPerLook(95ms);
    // Some 1,900 looks in real time: slow under Wine on a loaded machine.
    ASSERT_TRUE(eventually([&] { return backend.count() == 1; }, 90s));
    core.stepClockPerLook(0ms);
    clock.freeze(false);
    const auto seen = backend.seen();
    // The handshake counts as stale after 180 s, and the check that notices it comes round every
    // 60 s. With 5 s of margin the request has to fall between 180 s and 245 s on the stepped
    // clock.
    EXPECT_GE(seen[0].at - since, base::Duration(180s));
    EXPECT_LT(seen[0].at - since, base::Duration(180s + 60s + 5s));
    auto st = desk.waitFor([](const ipc::State& s) { return s.LocationID == "loc-2"; });
    desk.waitStatus("connected");
    EXPECT_EQ(core.count("start wireguard"), 2);
}

TEST_F(SessionTest, MissingAdapterTwiceRebuildsWithoutReconnect) {
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    core.up = 1000;
    core.down = 500;
    std::atomic<int> missesAtRebuild{-1};
    // Set after the tunnel is up, so it runs for the rebuild and not for the first connect. It
    // brings the adapter back; otherwise the new engine would be found missing as well.
    core.onStart([&](const std::string&) -> base::Status {
        // A new engine counts from zero.
        core.up = 0;
        core.down = 0;
        missesAtRebuild = core.adapterMisses();
        core.adapter = true;
        return {};
    });
    // Comes last, after the hook is in place: from here on the monitor may rebuild at any pass.
    core.adapter = false;
    // The start is recorded before the hook runs.
    ASSERT_TRUE(eventually([&] { return missesAtRebuild >= 0; }));
    // One missing look is tolerated, the second rebuilds. The result in hand is used again, which
    // is why the backend count below stays at zero.
    EXPECT_EQ(missesAtRebuild.load(), 2);
    auto st = desk.waitStatus("connected");
    EXPECT_EQ(backend.count(), 0u);
    EXPECT_EQ(core.count("gate on"), 1);
    // The replaced engine's bytes still count for the run.
    EXPECT_EQ(st.Up, 1000);
    EXPECT_EQ(st.Down, 500);
}

// A tunnel that stops carrying shows "reasserting" at the pass that sees it,
// long before a rebuild or reconnect, and "connected" once it carries again.
TEST_F(SessionTest, ADeadTunnelShowsReassertingUntilItCarriesAgain) {
    remake([](SessionOptions& o) { o.Tick = 300ms; });  // passes slow enough to watch
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    std::atomic<bool> sending{false};
    // While sending is set, bytes go out every 10 ms and none come in, which is what a dead peer
    // looks like. The thread is declared after the flag, so it is stopped and joined before the
    // flag goes away.
    std::jthread pump([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (sending) core.up += 4096;
            std::this_thread::sleep_for(10ms);
        }
    });
    struct Case {
        const char* name;
        std::string result;
        std::function<void()> kill, revive;
    };
    // Each case has its own way to die and to recover. The silent ones recover when bytes arrive
    // again, hence the 100 added to down. The stealth case needs failing probes besides.
    const std::vector<Case> cases = {
        {"adapter gone", normalResult(), [&] { core.adapter = false; },
         [&] { core.adapter = true; }},
        {"WireGuard peer silent", normalResult(), [&] { sending = true; },
         [&] {
             sending = false;
             core.down += 100;
         }},
        {"stealth server black-holed", stealthResult(),
         [&] {
             failing(1000);
             sending = true;
         },
         [&] {
             failing(0);
             sending = false;
             core.down += 100;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d(*s, std::string("S-") + c.name);
        d.start(startRecord(c.result));
        d.waitStatus("connected");
        // Counted before the kill, so the checks after "reasserting" can show that the status
        // changed ahead of any rebuild or fetch.
        const int starts = static_cast<int>(startsOf(core.calls()).size());
        const size_t fetches = backend.count();
        const int missesBefore = core.adapterMisses();
        c.kill();
        d.waitStatus("reasserting");
        EXPECT_EQ(static_cast<int>(startsOf(core.calls()).size()), starts) << "nothing rebuilt yet";
        EXPECT_EQ(backend.count(), fetches) << "nothing fetched yet";
        // A second missing look would already cause a rebuild, so "reasserting" has to appear at
        // the first one.
        EXPECT_LE(core.adapterMisses() - missesBefore, 1);
        c.revive();
        d.waitStatus("connected");
        EXPECT_EQ(static_cast<int>(startsOf(core.calls()).size()), starts);
        d.stop();
    }
}

TEST_F(SessionTest, RouteChangeAndKillSwitchChangeRebuildOnce) {
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    core.routesChanged();
    ASSERT_TRUE(core.waitFor("start wireguard", 2));
    desk.waitStatus("connected");

    // "protocol" alone waits for the next rebuild.
    ipc::Update u;
    u.Prefs = ipc::Prefs{"wireguard", false, false, false};
    EXPECT_EQ(desk.update(u).Error, "");
    // That nothing happens can be shown only by giving it time to happen; the count of engine
    // starts must still be 2 afterwards.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(core.count("start wireguard"), 2);

    // Only the kill switch differs from the update before, so the third start is its doing. The
    // second pause makes sure that one change does not rebuild twice.
    u.Prefs->KillSwitch = true;
    EXPECT_EQ(desk.update(u).Error, "");
    ASSERT_TRUE(core.waitFor("start wireguard", 3));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(core.count("start wireguard"), 3);
    EXPECT_EQ(backend.count(), 0u);
}

TEST_F(SessionTest, OwnerGoneEndsTheRunWithoutReasonOrBlock) {
    remake([](SessionOptions& o) { o.Lease = 150ms; });
    core.alive = false;
    desk.start(withKillSwitch(startRecord(normalResult())));
    desk.waitStatus("connected");
    // The desktop program falls silent.
    ASSERT_TRUE(core.waitFor("routes -"));
    EXPECT_GT(core.aliveCalls(), 0);
    auto st = desk.waitStatus("disconnected");
    EXPECT_FALSE(st.Blocked);
    EXPECT_TRUE(desk.stopReasons().empty());
    // The kill switch was on and the tunnel was up, yet a run whose owner has gone leaves no block
    // behind, for nobody would be there to lift it.
    EXPECT_EQ(core.count("block on"), 0);
}

TEST_F(SessionTest, SleepingComputerKeepsTheOwnerAndSettlesTheNetwork) {
    remake([](SessionOptions& o) { o.Lease = 10s; });
    core.alive = false;  // a lease test now would end the run
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    desk.start(startRecord(stealthResult()));
    desk.waitStatus("connected");
    backend.push(Reply::ok(stealthResult("m-2", "loc-st2")));
    failing(1000);

    // Jump while the monitor waits between passes.
    const int calls = core.adapterCalls();
    // A new adapter look marks the start of a pass. The short sleep after it lets that pass
    // finish, so the jump falls into the pause before the next one.
    ASSERT_TRUE(eventually([&] { return core.adapterCalls() > calls; }));
    std::this_thread::sleep_for(20ms);
    const size_t probesBefore = core.probeTimes().size();
    clock.advance(1h);
    const base::Time woke = clock.now();

    // The tunnel is unhealthy from now on, but nothing counts while the
    // network settles (18 ticks), so the reconnect comes later.
    ASSERT_TRUE(eventually([&] { return backend.count() == 1; }));
    // An hour has passed on the clock against a lease of 10 s, yet the owner is not even tested:
    // time asleep does not count as silence.
    EXPECT_EQ(core.aliveCalls(), 0);
    EXPECT_GE(backend.seen()[0].at - woke, 18 * opts.Tick);
    auto times = core.probeTimes();
    // Not just the reconnect but the probes too have to wait until the 18 ticks are over, so a
    // network still coming up cannot use up the allowed failures.
    for (size_t i = probesBefore; i < times.size(); ++i) EXPECT_GE(times[i] - woke, 18 * opts.Tick);
    failing(0);
    desk.waitFor([](const ipc::State& s) { return s.LocationID == "loc-st2"; });
}

// ---- tries ---------------------------------------------------------------------------

std::string normalWireGuardOnly() {
    // With WireGuard as the only step, core.handshakes alone decides whether the normal location
    // comes up. The stealth tunnel runs on the proxy core and is not touched by that setting.
    return result("m-n", "loc-n", "normal", {"wireguard"}, {"wireguard"});
}

struct TryCase {
    const char* name;
    // Runs when the stealth tunnel is already up and just before the try is asked for, so what it
    // breaks hits the try and not the first connect.
    std::function<void(SessionTest&)> setup;
    std::string notice;      // expected notice, empty for none
    std::string stopReason;  // expected stop reason, empty while the run goes on
    std::string kind;        // kind in force afterwards
};

void PrintTo(const TryCase& c, std::ostream* os) {
    *os << c.name;
}

class Tries : public SessionTest, public ::testing::WithParamInterface<TryCase> {};

TEST_P(Tries, AskedTryEndsWithItsNotice) {
    const auto& c = GetParam();
    desk.start(startRecord(stealthResult()));
    desk.waitStatus("connected");
    c.setup(*this);
    ipc::Update u;
    u.Try = ipc::Try{"loc-n"};
    auto st = desk.update(u);
    EXPECT_EQ(st.Error, "");
    // The answer to the update already shows the try, before its outcome is known, and the stable
    // time starts over.
    EXPECT_TRUE(st.Trying);
    EXPECT_TRUE(st.StableSince.isZero());

    // When the run ends there is no tunnel to wait for and no notice, so the checks after this
    // block do not apply.
    if (!c.stopReason.empty()) {
        desk.waitStatus("disconnected");
        EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{c.stopReason});
        return;
    }
    desk.waitFor([&](const ipc::State& s) {
        return !desk.notices().empty() && s.Status == "connected" && !s.Trying;
    });
    EXPECT_EQ(desk.notices(), std::vector<std::string>{c.notice});
    EXPECT_EQ(desk.waitStatus("connected").Kind, c.kind);
    auto seen = backend.seen();
    if (!seen.empty()) {
        // The tunnel is still up when the normal location is fetched, so the request goes through
        // it, unlike a reconnect after a dead tunnel.
        EXPECT_TRUE(seen[0].through);
        EXPECT_EQ(
            seen[0].body,
            R"({"countryCode":"DE","deviceId":"dev-1","kind":"normal","locationId":"loc-n"})");
    }
}

// A failed or void try leads back to the stealth tunnel. With no reply queued, or a code such as
// MACHINE_FULL, the try ends as not fetched and the run goes on. SESSION_REVOKED is different: it
// ends the whole run. PROVISION_TIMEOUT is asked once more before it would count.
INSTANTIATE_TEST_SUITE_P(
    Session, Tries,
    ::testing::Values(
        TryCase{"Worked", [](SessionTest& t) { t.backend.push(Reply::ok(normalWireGuardOnly())); },
                "TRY_WORKED", "", "normal"},
        TryCase{"FailedOnceStealthIsBack",
                [](SessionTest& t) {
                    t.core.handshakes = false;
                    t.backend.push(Reply::ok(normalWireGuardOnly()));
                },
                "TRY_FAILED", "", "stealth"},
        TryCase{"VoidWhenTheNetworkChanged",
                [](SessionTest& t) {
                    t.core.handshakes = false;
                    t.backend.push(Reply::ok(normalWireGuardOnly()));
                    // Takes the network down and up while the normal engine starts, long enough
                    // for two more looks to see it. The failure then says nothing about the
                    // location, so it is void, not failed. Other engines are left alone, so the
                    // way back to stealth is undisturbed.
                    t.core.onStart([&t](const std::string& e) -> base::Status {
                        if (e != "wireguard") return {};
                        const int looks = t.core.downLooks();
                        t.core.setInterface("wifi", false);
                        SessionTest::eventually([&] { return t.core.downLooks() > looks + 1; });
                        t.core.setInterface("wifi", true);
                        return {};
                    });
                },
                "TRY_VOID", "", "stealth"},
        TryCase{"NotFetched", [](SessionTest&) {}, "TRY_NOT_FETCHED", "", "stealth"},
        TryCase{"ProvisionTimeoutAskedTwice",
                [](SessionTest& t) {
                    t.backend.push(Reply::error(503, "PROVISION_TIMEOUT"));
                    t.backend.push(Reply::ok(normalWireGuardOnly()));
                },
                "TRY_WORKED", "", "normal"},
        TryCase{"RevokedSessionEndsTheRun",
                [](SessionTest& t) { t.backend.push(Reply::error(401, "SESSION_REVOKED")); }, "",
                "TOKEN_INVALID", ""},
        TryCase{"OtherCodeIsNotFetched",
                [](SessionTest& t) { t.backend.push(Reply::error(409, "MACHINE_FULL")); },
                "TRY_NOT_FETCHED", "", "stealth"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, FailedTryFilesItsReportsAndForgetsTheNormalStep) {
    core.handshakes = false;
    backend.push(Reply::ok(normalWireGuardOnly()));
    auto st = startRecord(stealthResult());
    // The stored wireguard step for the normal kind is there to be lost: after the failed try no
    // entry for that kind may remain, or the next normal connect would begin with a step known to
    // fail.
    st.Memory = connect::Memory{{"wifi|AS64500", "normal", connect::kWireGuardStep, clock.now()}};
    desk.start(st);
    desk.waitStatus("connected");
    ipc::Update u;
    u.Try = ipc::Try{"loc-n"};
    desk.update(u);
    auto end = desk.waitFor([&](const ipc::State&) { return !desk.notices().empty(); });
    EXPECT_EQ(desk.notices(), std::vector<std::string>{"TRY_FAILED"});
    // Searched for instead of read by index, since the reports also hold those of the stealth
    // tunnel.
    bool wgFailure = false;
    for (const auto& r : desk.reports())
        if (r.MachineID == "m-n" && r.Protocol == "wireguard" && r.Outcome == "failure")
            wgFailure = true;
    EXPECT_TRUE(wgFailure);
    for (const auto& m : end.Memory) EXPECT_NE(m.Kind, "normal");
}

TEST_F(SessionTest, TryRequestsThatCannotBeTakenAreRefused) {
    ipc::Update u;
    u.Try = ipc::Try{"loc-n"};
    // Nothing runs: a try is refused, other updates are answered.
    EXPECT_EQ(desk.update(u).Error, "invalid");
    ipc::Update prefs;
    prefs.Prefs = ipc::Prefs{"auto", false, false, false};
    EXPECT_EQ(desk.update(prefs).Error, "");
    // Protocol names are matched exactly: "wireguard" is accepted in an update, "WireGuard" is
    // not.
    prefs.Prefs->Protocol = "WireGuard";
    EXPECT_EQ(desk.update(prefs).Error, "invalid");
    ipc::Update badTry;
    badTry.Try = ipc::Try{"no spaces"};
    EXPECT_EQ(desk.update(badTry).Error, "invalid");

    // A normal tunnel takes no try.
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    EXPECT_EQ(desk.update(u).Error, "invalid");
    desk.stop();

    // A stealth tunnel takes one at a time.
    Reply slow = Reply::ok(normalWireGuardOnly());
    // The delay keeps the first try busy while the second request arrives. With a quick answer the
    // tunnel could already be normal, and the refusal would have another cause.
    slow.delay = 300ms;
    backend.push(slow);
    desk.start(startRecord(stealthResult()));
    desk.waitStatus("connected");
    EXPECT_EQ(desk.update(u).Error, "");
    EXPECT_EQ(desk.update(u).Error, "invalid");
    desk.waitFor([&](const ipc::State&) { return !desk.notices().empty(); });
    // One notice for two requests: the refused one leaves no trace.
    EXPECT_EQ(desk.notices(), std::vector<std::string>{"TRY_WORKED"});
}

// ---- automatic switching -------------------------------------------------------------

TEST_F(SessionTest, IdleStealthTunnelTriesNormalOnItsOwn) {
    struct Case {
        bool works;
        std::string kind;
    };
    for (const auto& c : std::vector<Case>{{true, "normal"}, {false, "stealth"}}) {
        SCOPED_TRACE(c.kind);
        Desk d(*s, "S-1-5-21-1001");
        // Decides the outcome of the automatic try, since the normal location offers nothing but
        // WireGuard. The stealth tunnel comes up either way.
        core.handshakes = c.works;
        const size_t before = backend.count();
        backend.push(Reply::ok(normalWireGuardOnly()));
        d.start(automatic(stealthResult(), {.Normal = "loc-n", .SwitchDuring = true}));
        d.waitStatus("connected");
        ASSERT_TRUE(eventually([&] { return backend.count() == before + 1; }));
        EXPECT_TRUE(backend.seen().back().through);
        auto kinds = d.waitFor([&](const ipc::State&) {
            auto k = d.lastKinds();
            // A try that worked is recognised by the time of the move, a failed one by a backoff
            // of 1. The tests for presence and emptiness come first, because the kinds may not
            // have arrived yet.
            return k && !k->empty() && (c.works ? !(*k)[0].MovedAt.isZero() : (*k)[0].Backoff == 1);
        });
        auto st = d.waitStatus("connected");
        EXPECT_EQ(st.Kind, c.kind);
        auto k = *d.lastKinds();
        EXPECT_EQ(k[0].Kind, c.kind);
        // The service's own tries are heard of only when they worked.
        EXPECT_EQ(d.notices(),
                  c.works ? std::vector<std::string>{"AUTO_NORMAL"} : std::vector<std::string>{});
        // Its reports are marked automatic.
        bool autoRow = false;
        for (const auto& r : d.reports())
            if (r.MachineID == "m-n") autoRow = r.Auto;
        EXPECT_TRUE(autoRow);
        d.stop();
        // One automatic try per monitor call.
        EXPECT_EQ(backend.count(), before + 1);
    }
}

TEST_F(SessionTest, BusyStealthTunnelStaysPut) {
    std::atomic<bool> stop{false};
    // Adds 20000 bytes about every 5 ms for the whole test, so the tunnel does not look idle. The
    // idle test above, with the same options, would have asked the backend by then.
    std::thread traffic([&] {
        while (!stop) {
            core.down += 20000;
            std::this_thread::sleep_for(5ms);
        }
    });
    desk.start(automatic(stealthResult(), {.Normal = "loc-n", .SwitchDuring = true}));
    desk.waitStatus("connected");
    std::this_thread::sleep_for(1500ms);  // past 180 s of stretched stability
    stop = true;
    traffic.join();
    EXPECT_EQ(backend.count(), 0u);
    auto st = desk.state();
    // Shows that the session did see the traffic; otherwise the quiet backend could have another
    // cause.
    EXPECT_GT(st.Down, 0);
}

// ---- on demand -----------------------------------------------------------------------

TEST_F(SessionTest, OnDemandRetriesThreeTimesBeforeGivingUp) {
    auto st = startRecord(stealthResult());
    st.Prefs.OnDemand = true;
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    desk.start(st);
    desk.waitStatus("connected");
    // So large a number that it cannot run out during the retries, which would let a probe pass.
    failing(1000000);  // the server is gone; the reconnect gets no answer
    desk.waitStatus("reasserting");
    auto end = desk.waitStatus("disconnected");
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
    // The first connect, then one rebuild per retry.
    EXPECT_EQ(core.count("start raw"), 4);
    EXPECT_FALSE(end.Blocked);
}

TEST_F(SessionTest, OnDemandResumesWhenARetryWorks) {
    auto st = startRecord(stealthResult());
    st.Prefs.OnDemand = true;
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    core.onStart([&](const std::string&) -> base::Status {
        // The second retry's rebuild finds the server back.
        if (core.count("start raw") == 3) failing(0);
        return {};
    });
    desk.start(st);
    desk.waitStatus("connected");
    failing(1000000);
    desk.waitStatus("reasserting");
    ASSERT_TRUE(core.waitFor("start raw", 3));
    desk.waitStatus("connected");
    // Leaves time for a further retry to show itself, since one that is still pending after the
    // recovery would start a fourth engine.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(desk.state().Status, "connected");
    EXPECT_TRUE(desk.stopReasons().empty());
    EXPECT_EQ(core.count("start raw"), 3);
}

TEST_F(SessionTest, WithoutOnDemandALostServerEndsTheRunAndHoldsTheBlock) {
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    desk.start(withKillSwitch(startRecord(stealthResult())));
    desk.waitStatus("connected");
    failing(1000000);
    auto end = desk.waitStatus("disconnected");
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
    EXPECT_TRUE(end.Blocked);
    // One start in all: without on demand there is no retry. The tunnel had been up with the kill
    // switch, so this time the lost server does leave a block.
    EXPECT_EQ(core.count("start raw"), 1);
}

// ---- batches --------------------------------------------------------------------------

TEST_F(SessionTest, BatchIsRepeatedUntilItsIdComesBack) {
    const std::string a = "S-1-5-21-1001";
    desk.start(startRecord(normalResult()));
    ASSERT_TRUE(eventually([&] { return ask(*s, a, "state").Status == "connected"; }));
    auto first = ask(*s, a, "state");
    ASSERT_TRUE(first.Batch.has_value());
    ASSERT_EQ(first.Batch->ID.size(), 26u);
    EXPECT_EQ(first.Batch->Reports.size(), 1u);

    ipc::Request r;
    r.V = 1;
    r.Op = "state";
    // An unknown ID acknowledges nothing, so the same batch comes back with the same ID and
    // reports. A desktop program that crashed before filing it loses nothing.
    r.Ack = "SOMETHINGELSE";
    for (int i = 0; i < 2; ++i) {
        auto again = s->Handle(a, 4242, r);
        ASSERT_TRUE(again.Batch.has_value());
        EXPECT_EQ(again.Batch->ID, first.Batch->ID);
        EXPECT_EQ(again.Batch->Reports, first.Batch->Reports);
    }
    // The right ID clears the batch within the same answer. Sending it again does no harm and
    // brings nothing back.
    r.Ack = first.Batch->ID;
    EXPECT_FALSE(s->Handle(a, 4242, r).Batch.has_value());
    EXPECT_FALSE(s->Handle(a, 4242, r).Batch.has_value());
}

TEST_F(SessionTest, StopReasonOfAnOldRunIsNotDeliveredAfterANewStart) {
    core.handshakes = false;
    core.onProbe(dead);
    desk.start(startRecord(normalResult()));
    // Waits on the core because the desk would collect the batch, and this test needs it still
    // unfiled when the next run starts.
    ASSERT_TRUE(core.waitFor("routes -"));
    // The failed run's batch is out but not filed when the next run begins.
    auto st = ask(*s, "S-1-5-21-1001", "state");
    ASSERT_TRUE(st.Batch.has_value());
    EXPECT_EQ(st.Batch->StopReason, "SERVER_UNREACHABLE");
    core.handshakes = true;
    core.onProbe(nullptr);
    ipc::Request r;
    r.V = 1;
    r.Op = "start";
    r.Start = startRecord(normalResult());
    st = s->Handle("S-1-5-21-1001", 4242, r);
    ASSERT_TRUE(st.Batch.has_value());
    EXPECT_EQ(st.Batch->StopReason, "");
    // The two reports are the first run's failures, wireguard and raw. The start keeps them but
    // clears the reason, which would otherwise look like the end of the new run.
    EXPECT_EQ(st.Batch->Reports.size(), 2u);  // its reports still go out
}

// ---- backend calls ------------------------------------------------------------------------

TEST_F(SessionTest, BackendCallEdges) {
    FailingProbes failing;
    core.onProbe([&](const base::Context&, const std::string&) { return failing.probe(); });
    auto st = startRecord(stealthResult());
    // The record is accepted with this country, but the request body checked below carries no
    // countryCode at all.
    st.Country = "ZZ";
    desk.start(st);
    desk.waitStatus("connected");
    // A 304 without a Date header: the host counts as good and the clock is
    // ours, but it is no connect result.
    backend.push(Reply{304, ""});
    const base::Time before = clock.now();
    failing(3);
    auto end = desk.waitStatus("disconnected");
    EXPECT_EQ(desk.stopReasons(), std::vector<std::string>{"SERVER_UNREACHABLE"});
    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"deviceId":"dev-1","kind":"stealth","locationId":"loc-stealth"})");
    EXPECT_EQ(end.LastGood, seen[0].host);
    // The answer brought no Date, so the sync time is taken from the session's clock and must lie
    // between the value read before the failure and now.
    EXPECT_GE(end.LastSyncAt, before);
    EXPECT_LE(end.LastSyncAt, clock.now());
    EXPECT_GE(end.LastGoodAt, before);
    EXPECT_TRUE(desk.configs().empty());
}

// ---- closing and hangs ----------------------------------------------------------------------

TEST_F(SessionTest, CloseDuringAConnectingRun) {
    // Unscaled waits keep the run in "connecting" long enough for Close to arrive in the middle of
    // it; with the usual compression it might have moved on.
    remake([](SessionOptions& o) { o.Scale = 1; });  // handshake waits of real seconds
    core.handshakes = false;
    desk.start(withKillSwitch(startRecord(normalResult())));
    ASSERT_TRUE(core.waitFor("start wireguard"));
    EXPECT_EQ(desk.state().Status, "connecting");
    s->Close();
    // Read right after Close returns, with no waiting: Close must not return until the engine is
    // stopped and the routes, the gate and the block are cleared, in that order.
    auto calls = core.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"stop", "routes -", "gate off", "block off"}));
    auto st = desk.state();
    EXPECT_EQ(st.Status, "disconnected");
    EXPECT_FALSE(st.Blocked);
    EXPECT_TRUE(desk.stopReasons().empty());
    // A closed session refuses a new run with "busy", and the count below shows that no engine was
    // started for it.
    EXPECT_EQ(desk.start(startRecord(normalResult())).Error, "busy");
    EXPECT_EQ(core.count("start wireguard"), 1);
}

TEST_F(SessionTest, StopWithHoldBeforeTheTunnelCameUpPlacesNoBlock) {
    remake([](SessionOptions& o) { o.Scale = 1; });
    core.handshakes = false;
    desk.start(withKillSwitch(startRecord(normalResult())));
    ASSERT_TRUE(core.waitFor("start wireguard"));
    // Asking for the hold is not enough: the tunnel never came up, so there is nothing to protect
    // and no block is placed, as after a failed first connect.
    auto st = desk.stop(true);
    EXPECT_EQ(st.Status, "disconnected");
    EXPECT_FALSE(st.Blocked);
    EXPECT_EQ(core.count("block on"), 0);
}

TEST_F(SessionTest, AbortIsCalledWhenEndingARunHangs) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> aborts{0};
    remake([&](SessionOptions& o) {
        o.Patience = 100ms;
        // Plays the part of a way out of the hang: it sets the flag that the stop hook waits for.
        // Nothing else sets it, so the second stop can end only through Abort.
        o.Abort = [&] {
            ++aborts;
            std::lock_guard l(m);
            released = true;
            cv.notify_all();
        };
    });
    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    desk.stop();
    EXPECT_EQ(aborts, 0);  // an ordinary end needs no abort

    desk.start(startRecord(normalResult()));
    desk.waitStatus("connected");
    // Set once the tunnel is up, because connecting can send a stop of its own and would hang
    // there. The wait tests the flag, so it also returns when Abort came first.
    core.onStop([&] {
        std::unique_lock l(m);
        cv.wait(l, [&] { return released; });
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto st = desk.stop();
    // The full patience of 100 ms must pass before Abort is called, and it is called once. The
    // stop still answers "disconnected" after that.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(st.Status, "disconnected");
}

}  // namespace
}  // namespace ovrin::session::testing
