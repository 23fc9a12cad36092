// The engine against the development backend on loopback: sign-in, device
// registration, the request pipeline with refresh and revocation, connect
// results, updates, and the refresh of hosts, routes and reports.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.hpp"
#include "desktop/engine.hpp"
#include "desktop/devbackend_testing.hpp"
#include "hosts/deployment.hpp"

using namespace ovrin;
using namespace ovrin::desktop;
using namespace ovrin::desktop::testing;
using namespace std::chrono_literals;

namespace {

// Shared by the tests and free helpers here. startDevBackend sets it when the suite starts, and
// TearDownTestSuite deletes it and clears it again. It is null outside that span, so lastLogged,
// upload and the fixture's methods can be called only while the suite runs.
DevBackend* backend = nullptr;

// One backend serves the whole suite, while googletest makes a new fixture object for each test,
// so directory, host, clock and engine start afresh. What the backend stores, such as accounts,
// carries over from test to test. Tests therefore work with new addresses, and with differences
// where a total may already hold something.
class appBackend : public ::testing::Test {
  protected:
    // The backend has to run before the deployment is described, because the key that verifies
    // signed host lists is the one this backend signs with. The single fallback name is never
    // resolved by these tests: the senders handed to the engines go to a loopback port.
    static void SetUpTestSuite() {
        setUpError = startDevBackend(backend);
        // The text is kept instead of asserted on, so that each test's SetUp reports it. The lines
        // below read through the backend pointer and must not run after a failed start.
        if (!setUpError.empty()) return;
        hosts::Deployment dep;
        dep.Keys = {{backend->keyId, backend->signingKey}};
        dep.Fallbacks = {"api.ovrin.test"};
        hosts::useDeployment(dep);
    }
    // Empty means the backend started. It is static because it is filled once, before the first
    // fixture object exists.
    static inline std::string setUpError;
    static void TearDownTestSuite() {
        delete backend;
        backend = nullptr;
    }
    // Faults and the request log live in the shared backend. A fault with repeats left would hit
    // the next test's requests, and the count checks, such as exactly one refresh, hold only when
    // the log starts empty.
    void SetUp() override {
        ASSERT_TRUE(setUpError.empty()) << setUpError;
        backend->control("POST", "/_dev/faults/clear");
        backend->control("POST", "/_dev/log/clear");
        // Puts back the settings that tests in this file change: update offer, routes and host
        // list. Locations are not among them, so a test that alters those has to restore them
        // itself.
        backend->control("POST", "/_dev/config",
                         R"({"update":null,"routes":null,"accessTTL":900,"hosts":{"keyId":")" +
                             backend->keyId +
                             R"(","version":1,"list":["api.ovrin.test"],"ttlDays":90}})");
        // The default service gives the same answer to each request, whatever its operation. Tests
        // that need a running tunnel or a batch of reports replace this function and then make a
        // pipe call, usually Unblock, so that the engine sees the new state.
        host.service = [](const ipc::Request&) {
            ipc::State s;
            s.V = 1;
            s.Status = "disconnected";
            s.Run = "RUNAAAAAAAAAAAAAAAAAAAAAAA";
            return s;
        };
        makeEngine("");
    }
    // The engine under test; "windows" for the download of a Windows update,
    // which the other platform's edition never makes.
    void makeEngine(std::string platform) {
        // The old engine must be finished and gone before the next one is made, since both use the
        // same state directory and host. The new engine reads whatever files the old one left
        // there.
        if (engine) engine->WaitTasks();
        engine.reset();
        Timing t;
        // Only the waits that would slow the tests are shortened. Lost keeps its 15 seconds, and
        // that one is measured on the engine's clock, which here is the fake clock that tests move
        // with advance.
        t.UnprotectGap = 10ms;
        t.PollFast = t.PollSlow = 5ms;
        t.RefreshRetryGap = 10ms;
        EngineOptions o{.Dir = dir.path, .Version = "1.0.4", .Host = &host, .Timing = t,
                        .Platform = std::move(platform)};
        o.Now = clock.clock();
        // Follows the backend to its new port after a restart.
        o.Send = [](const base::Context& ctx, const std::string& h, const hosts::Request& req,
                    const std::string& hint) {
            return loopbackSender(backend->port)(ctx, h, req, hint);
        };
        auto e = Engine::New(std::move(o));
        ASSERT_TRUE(e) << e.error().message();
        engine = std::move(*e);
    }
    // A background task still running could send to the shared backend after the next test has
    // cleared the log, and would then be counted there.
    void TearDown() override {
        if (engine) engine->WaitTasks();
    }

    // Goes through the engine's own client, so what a test gets back is what the interface would
    // see, not what the backend sent. Leaving auth unset hands that choice to the engine; the
    // sign-in calls pass false.
    base::Result<APIAnswer> api(std::string method, std::string path, std::string body = "",
                                std::optional<bool> auth = std::nullopt) {
        return callAPI(*engine, std::move(method), std::move(path), std::move(body), auth);
    }

    // A random address gives each test an account of its own. With a fixed one, the per-address
    // limit on code requests and the devices of earlier tests would leak in through the shared
    // backend.
    std::string email() { return "u" + base::randomId().substr(0, 8) + "@example.org"; }

    // Signs in as a user would: ask for a code, read it from the development endpoint in place of
    // a mailbox, then verify it through the engine. It returns void because googletest's ASSERT
    // macros need that. A failed assertion leaves this helper only, and the calling test goes on.
    void signIn(const std::string& mail) {
        auto r = api("POST", "/v1/auth/otp/request",
                     R"({"email":")" + mail + R"(","purpose":"signin"})", false);
        ASSERT_TRUE(r && r->Status == 200) << (r ? r->Body : r.error().message());
        auto code = base::json::parse(backend->control("GET", "/_dev/code?email=" + mail));
        ASSERT_TRUE(code);
        auto verify = api("POST", "/v1/auth/otp/verify",
                          R"({"email":")" + mail + R"(","code":")" + code->find("code")->str() +
                              R"(","locale":"en","privacyAcceptedVersion":"2026-11-23"})",
                          false);
        ASSERT_TRUE(verify) << verify.error().message();
        ASSERT_EQ(verify->Status, 200) << verify->Body;
        // The engine takes both tokens out of the answer and keeps them in its secrets. The
        // interface gets the user record only, and these checks fail if a token ever passes
        // through.
        EXPECT_EQ(verify->Body.find("accessToken"), std::string::npos);
        EXPECT_EQ(verify->Body.find("refreshToken"), std::string::npos);
        EXPECT_NE(verify->Body.find("\"user\""), std::string::npos);
    }

    // Needs a signed-in engine. The body is JSON null, so everything the backend requires for a
    // registration must be added by the engine on the way out. The connect token is held back from
    // the answer just as the sign-in tokens are.
    void registerDevice() {
        auto r = api("POST", "/v1/me/devices", "null");
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->Status, 201) << r->Body;
        EXPECT_EQ(r->Body.find("connectToken"), std::string::npos);
    }

    void waitTasks() { engine->WaitTasks(); }

    // Members are destroyed in reverse order, so engine has to stay last: it goes first, while the
    // host it points to, the clock it reads and the directory it writes to still exist.
    TempDir dir;
    TestHost host;
    FakeClock clock;
    std::unique_ptr<Engine> engine;
};

// Gives the body of the latest logged request with exactly this path, whatever its method, or an
// empty string when there is none. The loop runs to the end on purpose, since a later match
// replaces an earlier one. Logged paths include the query, so a path with one must be given in
// full.
std::string lastLogged(const std::string& path) {
    auto v = base::json::parse(backend->control("GET", "/_dev/log"));
    std::string out;
    for (const auto& r : v->find("requests")->items()) {
        std::string p, b;
        base::json::Reader(r).get("path", p).get("body", b);
        if (p == path) out = b;
    }
    return out;
}

}  // namespace

TEST_F(appBackend, SignInRegisterAndConnect) {
    ASSERT_TRUE(
        engine->Unblock());  // the service is known to be disconnected: answers go out directly
    auto mail = email();
    signIn(mail);
    EXPECT_FALSE(engine->secretsCopy().Access.empty());
    // Neither value was set by the test: both were learned from the backend's answers during
    // sign-in. The country turns up again below as the countryCode the engine adds to the connect
    // request.
    EXPECT_EQ(engine->plainCopy().Country, "IR");
    EXPECT_EQ(engine->plainCopy().Networks.at("wifi"), "AS58224");

    registerDevice();
    auto sec = engine->secretsCopy();
    ASSERT_FALSE(sec.DeviceID.empty());
    ASSERT_FALSE(sec.ConnectToken.empty());
    ASSERT_EQ(sec.WGKey.size(), 32u);
    // The logged body is what left the engine. The test passed only null, so each field read here
    // was filled in by the engine.
    auto sent = base::json::parse(lastLogged("/v1/me/devices"));
    ASSERT_TRUE(sent);
    std::string wg, platform, inst, name;
    base::json::Reader(*sent)
        .get("wgPublicKey", wg)
        .get("platform", platform)
        .get("installationId", inst)
        .get("name", name);
    // A 32-byte key in base64 takes 11 groups of four characters, the last one padded, which makes
    // 44.
    EXPECT_EQ(wg.size(), 44u);
#ifdef _WIN32
    EXPECT_EQ(platform, "windows");
#else
    EXPECT_EQ(platform, "linux");  // the Linux edition registers as what it is
#endif
    EXPECT_EQ(inst, engine->plainCopy().InstallationID);
    EXPECT_EQ(name, "Latitude 7420");

    // The backend still holds the key for the forgotten device.
    ASSERT_TRUE(engine->DropDevice());
    // DropDevice forgets the device but keeps the key pair, so registering again offers the same
    // public key and is refused. NewKey below replaces the pair, and only then does the
    // registration go through.
    auto clash = api("POST", "/v1/me/devices", "{}");
    ASSERT_TRUE(clash);
    EXPECT_EQ(clash->Status, 409);
    EXPECT_EQ(errorCode(clash->Body), "WG_KEY_IN_USE");
    ASSERT_TRUE(engine->NewKey());
    registerDevice();
    sec = engine->secretsCopy();

    auto tok = api("POST", "/v1/me/devices/" + sec.DeviceID + "/connect-token", "{}");
    ASSERT_TRUE(tok);
    // The new token is stored and cut from the answer, which leaves an empty object. Comparing
    // with the copy taken before the call shows that the stored token was really replaced.
    EXPECT_EQ(tok->Body, "{}");
    EXPECT_NE(engine->secretsCopy().ConnectToken, sec.ConnectToken);

    // The device id given here is deliberately foreign. The check on the logged request below
    // shows that the engine overwrites it with its own, so the interface cannot connect as another
    // device.
    auto conn = api("POST", "/v1/connect",
                    R"({"locationId":"fra1","kind":"normal","deviceId":"someone-else"})");
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_EQ(conn->Status, 200) << conn->Body;
    auto shown = base::json::parse(conn->Body);
    ASSERT_TRUE(shown);
    // The shown answer is a reduced one: the two tovo parts are gone and wireguard keeps its
    // address alone. The complete answer stays in the secrets under "fra1|normal", where
    // peerPublicKey can still be found.
    EXPECT_EQ(shown->find("tovo"), nullptr);
    EXPECT_EQ(shown->find("tovoXhttp"), nullptr);
    ASSERT_NE(shown->find("wireguard"), nullptr);
    EXPECT_EQ(shown->find("wireguard")->members().size(), 1u);
    EXPECT_NE(shown->find("wireguard")->find("address"), nullptr);
    auto body = base::json::parse(lastLogged("/v1/connect"));
    std::string dev, country;
    base::json::Reader(*body).get("deviceId", dev).get("countryCode", country);
    EXPECT_EQ(dev, sec.DeviceID);
    EXPECT_EQ(country, "IR");
    auto configs = engine->Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].LocationID, "fra1");
    EXPECT_NE(engine->secretsCopy().Configs.at("fra1|normal").Raw.find("peerPublicKey"),
              std::string::npos);

    // A stealth location has no WireGuard part at all for the interface.
    auto st = api("POST", "/v1/connect", R"({"locationId":"fra1","kind":"stealth"})");
    ASSERT_TRUE(st && st->Status == 200);
    EXPECT_EQ(st->Body.find("wireguard"), std::string::npos);
    auto busy = api("POST", "/v1/connect", R"({"locationId":"ist1","kind":"stealth"})");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->Status, 503);
    // The wait comes from the Retry-After header and reaches the caller as a number of seconds
    // next to the unchanged error body.
    EXPECT_EQ(busy->RetryAfter, 30);
    EXPECT_EQ(errorCode(busy->Body), "LOCATION_UNAVAILABLE");
}

TEST_F(appBackend, PasswordSignInAndMissingTokens) {
    auto mail = email();
    backend->control("POST", "/_dev/user",
                     R"({"email":")" + mail + R"(","password":"correct horse"})");
    auto bad = api("POST", "/v1/auth/password", R"({"email":")" + mail + R"(","password":"wrong"})",
                   false);
    ASSERT_TRUE(bad);
    EXPECT_EQ(errorCode(bad->Body), "PASSWORD_INVALID");
    // A success answer with an access token but no refresh token. The engine must refuse it as a
    // whole: the call fails with kNoTokens, and the access token that did come is not kept either.
    // The fault has no times value and is used up by this one request, so the next sign-in reaches
    // the real handler.
    backend->control(
        "POST", "/_dev/fault",
        R"({"path":"/v1/auth/password","status":200,"body":{"accessToken":"a","user":{}}})");
    auto half = api("POST", "/v1/auth/password",
                    R"({"email":")" + mail + R"(","password":"correct horse"})", false);
    ASSERT_FALSE(half);
    EXPECT_TRUE(half.error().is(kNoTokens));
    EXPECT_TRUE(engine->secretsCopy().Access.empty());
    auto ok = api("POST", "/v1/auth/password",
                  R"({"email":")" + mail + R"(","password":"correct horse"})", false);
    ASSERT_TRUE(ok && ok->Status == 200);
    EXPECT_FALSE(engine->secretsCopy().Refresh.empty());
    auto sent = base::json::parse(lastLogged("/v1/auth/password"));
    std::string appVersion;
    // The test's body has no appVersion; the engine adds it to the sign-in request.
    base::json::Reader(*sent).get("appVersion", appVersion);
    EXPECT_EQ(appVersion, "1.0.4");
}

TEST_F(appBackend, ExpiredTokenRefreshedOnce) {
    auto mail = email();
    signIn(mail);
    // Makes the access token invalid at the backend only. The engine still holds it and learns of
    // the expiry from the refusal.
    backend->control("POST", "/_dev/expire", R"({"email":")" + mail + R"("})");
    auto me = api("GET", "/v1/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Status, 200) << me->Body;
    EXPECT_EQ(backend->count("POST", "/v1/auth/refresh"), 1);

    // A second refusal after the refresh goes back to the caller.
    backend->control("POST", "/_dev/fault",
                     R"({"path":"/v1/me","status":401,"code":"UNAUTHENTICATED","times":2})");
    auto again = api("GET", "/v1/me");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Status, 401);
    EXPECT_EQ(backend->count("POST", "/v1/auth/refresh"), 2);
    // The first call took two requests, one refused and one repeated after the refresh. The second
    // took two as well, both refused by the fault. That makes four requests and two refreshes; a
    // fifth request would mean that the engine retries more than once.
    EXPECT_EQ(backend->count("GET", "/v1/me"), 4);
}

// A rotated refresh token that cannot be saved is kept and saved again: the
// spent one on disk is never the only copy. The log says so, without secrets.
TEST_F(appBackend, ARotatedTokenThatFailsToSaveIsKeptAndSavedLater) {
    auto mail = email();
    signIn(mail);
    const auto spent = engine->secretsCopy();
    backend->control("POST", "/_dev/expire", R"({"email":")" + mail + R"("})");
    // With protection refused, the secrets file cannot be written. The refresh itself has already
    // spent the old token at the backend, so the call must still succeed and the new pair must
    // live on in memory.
    host.protectFails = true;
    auto me = api("GET", "/v1/me");
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->Status, 200) << me->Body;
    const auto fresh = engine->secretsCopy();
    ASSERT_NE(fresh.Refresh, spent.Refresh);
    // The file still has its earlier contents. Searching it for the token is meaningful because
    // the test host's protection leaves the text readable, as the loop further down relies on.
    EXPECT_EQ(base::readFile(dir.path / "secrets.bin")->find(fresh.Refresh), std::string::npos);

    auto log = base::readFile(dir.path / "engine.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("save (tried again shortly): protect refused"), std::string::npos) << *log;
    // The failure is logged at a moment when the engine holds new tokens, so both are looked for
    // in the log text.
    for (const auto& secret : {fresh.Refresh, fresh.Access})
        EXPECT_EQ(log->find(secret), std::string::npos) << *log;

    host.protectFails = false;
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // No further API call is made: the running loop alone has to notice the unsaved state and
    // write it. The wait below gives it up to 2000 steps of 5 ms, about ten seconds, and the check
    // after the join decides, since the loop can also end by running out of steps.
    std::thread loop([&, ctx = ctx] { engine->Run(ctx); });
    for (int i = 0; i < 2000; ++i) {
        if (base::readFile(dir.path / "secrets.bin")->find(fresh.Refresh) != std::string::npos)
            break;
        std::this_thread::sleep_for(5ms);
    }
    // join waits for Run to return, so the context has to be cancelled first.
    cancel();
    loop.join();
    EXPECT_NE(base::readFile(dir.path / "secrets.bin")->find(fresh.Refresh), std::string::npos);
}

TEST_F(appBackend, ConcurrentExpiriesShareOneRefresh) {
    auto mail = email();
    signIn(mail);
    backend->control("POST", "/_dev/expire", R"({"email":")" + mail + R"("})");
    // Hold both first answers so both calls fail with the same token.
    backend->control(
        "POST", "/_dev/fault",
        R"({"path":"/v1/me","status":401,"code":"UNAUTHENTICATED","delayMs":200,"times":2})");
    // Both slots start as errors, so a call that never stored its answer cannot pass for a good
    // one. Each thread writes its own element and the results are read after both joins, so no
    // lock is needed.
    std::vector<base::Result<APIAnswer>> got(2, std::unexpected(base::Error("none")));
    std::thread a([&] { got[0] = api("GET", "/v1/me"); });
    std::thread b([&] { got[1] = api("GET", "/v1/me"); });
    a.join();
    b.join();
    for (auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_EQ(g->Status, 200) << g->Body;
    }
    // Both calls were refused with the same token. Two refreshes would mean that the second caller
    // spent the rotated token again instead of taking over the pair the first one had fetched.
    EXPECT_EQ(backend->count("POST", "/v1/auth/refresh"), 1);
}

TEST_F(appBackend, RevokedSessionSignsOut) {
    auto mail = email();
    signIn(mail);
    registerDevice();
    backend->control("POST", "/_dev/revoke", R"({"email":")" + mail + R"("})");
    auto me = api("GET", "/v1/me");
    ASSERT_TRUE(me);
    EXPECT_EQ(errorCode(me->Body), "SESSION_REVOKED");
    // The refused call alone must set off the whole sign-out: one event for the interface, the
    // signed-out state in the info, and one stop request with Hold set over the pipe. The caller
    // still receives the backend's error.
    EXPECT_EQ(host.eventsNamed("revoked").size(), 1u);
    EXPECT_NE(engine->InfoJSON().find("\"signedIn\":false"), std::string::npos);
    auto stops = host.requestsOf("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0].Hold);
    EXPECT_EQ(engine->secretsCopy().WGKey.size(), 32u);  // a plain sign-out keeps the key
}

TEST_F(appBackend, SignOutDuringConnectKeepsNothing) {
    signIn(email());
    registerDevice();
    // The answer is held for 400 ms and the sign-out comes after about 100 ms, so it lands while
    // the request is under way. The late answer belongs to an older epoch and must be dropped,
    // both for the caller and for the kept results.
    backend->control("POST", "/_dev/fault", R"({"path":"/v1/connect","delayMs":400})");
    base::Result<APIAnswer> got = std::unexpected(base::Error("none"));
    std::thread t(
        [&] { got = api("POST", "/v1/connect", R"({"locationId":"fra1","kind":"normal"})"); });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(engine->SignOut(false));
    t.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kSignedOut));
    EXPECT_TRUE(engine->Configs().empty());
    EXPECT_TRUE(engine->secretsCopy().Configs.empty());
}

TEST_F(appBackend, PrefetchOncePerDay) {
    signIn(email());
    registerDevice();
    // The clock is not moved between the two calls. Both report success, yet only the first sends
    // a connect request, because the second finds the result already kept.
    ASSERT_TRUE(engine->PrefetchNormal(base::Context(), "fra1"));
    ASSERT_TRUE(engine->PrefetchNormal(base::Context(), "fra1"));
    EXPECT_EQ(backend->count("POST", "/v1/connect"), 1);
    EXPECT_TRUE(engine->PrefetchNormal(base::Context(), "bad id!").error().is(kNotAllowed));
    // The prefetched result is listed first and can be started from.
    ASSERT_EQ(engine->Configs().size(), 1u);
    // Start goes over the pipe, so the service has to answer as one that has begun to connect.
    host.service = [](const ipc::Request&) {
        ipc::State s;
        s.V = 1;
        s.Status = "connecting";
        return s;
    };
    EXPECT_TRUE(engine->Start("fra1", "normal", std::nullopt));
}

// The backend's contract, endpoint by endpoint and error by error, through
// the engine's own client: a stand-in that answered other codes or shapes
// would hide what the interface does with the real ones. In order: each row
// may rely on the ones before it (the three code requests reach the limit).
TEST_F(appBackend, ContractCaseByCase) {
    // One row is one request and its expected outcome. Path and body may hold names in braces,
    // which expand replaces just before the row is sent. The status decides how code is read: as
    // an error code from 400 on, otherwise as a member of the answer.
    struct Case {
        std::string method, path, body;
        bool auth;
        int status;
        std::string code;        // the error code, or a member the success answer has
        std::string config = {};  // posted to /_dev/config first
    };
    auto mail = email();
    auto other = email();
    auto fresh = email();
    signIn(mail);
    registerDevice();
    auto saved = base::json::parse(backend->control("GET", "/_dev/config"));
    ASSERT_TRUE(saved);
    std::string locations(saved->find("locations")->raw());
    // Builds a longer list from the raw JSON text: the closing bracket is cut off, then a comma,
    // one more country and a new bracket are added. The leading comma requires the saved list to
    // have at least one entry. The added city is available but has a load of 0.995, which the
    // backend answers with MACHINE_FULL.
    std::string full = locations.substr(0, locations.size() - 1) +
                       R"(,{"countryCode":"PL","cities":[{"id":"waw1","kind":"normal","city":{"en":"Warsaw"},"load":0.995,"available":true}]}])";
    // The password rows show why the order matters. A password that is refused and a wrong code
    // both leave the emailed code usable, so the fourth attempt still succeeds with it. That
    // success uses the code up, so the same request then gets OTP_EXPIRED, and the password
    // sign-in after it needs the password just set.
    const std::vector<Case> cases = {
        // signIn asked once for {mail}: two more purposes fit in its minute.
        {"POST", "/v1/auth/otp/request", R"({"email":"{mail}","purpose":"set_password"})", false, 200, "sent"},
        {"POST", "/v1/auth/otp/request", R"({"email":"{mail}","purpose":"delete_account"})", false, 200, "sent"},
        {"POST", "/v1/auth/otp/request", R"({"email":"{mail}","purpose":"signin"})", false, 429, "RATE_LIMITED"},
        {"POST", "/v1/auth/otp/request", R"({"email":"{other}","purpose":"vote"})", false, 400, "VALIDATION_ERROR"},
        {"POST", "/v1/auth/otp/request", R"({"email":"not-an-address","purpose":"signin"})", false, 400, "VALIDATION_ERROR"},
        {"POST", "/v1/auth/otp/request", R"({"email":"{other}","purpose":"signin"})", false, 200, "sent"},
        {"POST", "/v1/auth/otp/verify", R"({"email":"{other}","code":"{wrong:other}"})", false, 400, "OTP_INVALID"},
        {"POST", "/v1/auth/otp/verify", R"({"email":"{fresh}","code":"123456"})", false, 400, "OTP_EXPIRED"},
        {"POST", "/v1/auth/password", R"({"email":"{mail}","password":"not the password"})", false, 401, "PASSWORD_INVALID"},
        {"PUT", "/v1/me/password", R"({"code":"{code:set_password}","password":"short"})", true, 400, "VALIDATION_ERROR"},
        {"PUT", "/v1/me/password", R"({"code":"{code:set_password}","password":"0123456789"})", true, 400, "VALIDATION_ERROR"},
        {"PUT", "/v1/me/password", R"({"code":"{wrong:set_password}","password":"a good passphrase"})", true, 400, "OTP_INVALID"},
        {"PUT", "/v1/me/password", R"({"code":"{code:set_password}","password":"a good passphrase","lang":"en"})", true, 200, "hasPassword"},
        {"PUT", "/v1/me/password", R"({"code":"{code:set_password}","password":"a good passphrase"})", true, 400, "OTP_EXPIRED"},
        {"POST", "/v1/auth/password", R"({"email":"{mail}","password":"a good passphrase","locale":"en"})", false, 200, "user"},
        {"GET", "/v1/me", "", true, 200, "email"},
        {"GET", "/v1/me", "", false, 401, "UNAUTHENTICATED"},
        {"PATCH", "/v1/me", R"({"privacyAcceptedVersion":"2026-11-23"})", true, 200, "privacyAcceptedVersion"},
        {"GET", "/v1/locations", "", true, 200, "countries"},
        {"POST", "/v1/connect", R"({"locationId":"fra1","kind":"normal"})", true, 200, "protocolOrder"},
        {"POST", "/v1/connect", R"({"locationId":"ist1","kind":"stealth"})", true, 503, "LOCATION_UNAVAILABLE"},
        {"POST", "/v1/connect", R"({"locationId":"nowhere","kind":"normal"})", true, 404, "LOCATION_UNAVAILABLE"},
        {"POST", "/v1/connect", R"({"locationId":"waw1","kind":"normal"})", true, 503, "MACHINE_FULL", R"({"locations":)" + full + "}"},
        {"GET", "/v1/me/devices", "", true, 200, "devices"},
        {"POST", "/v1/me/devices/{device}/connect-token", "{}", true, 200, ""},
        {"POST", "/v1/me/devices/d_nosuch/connect-token", "{}", true, 404, "NOT_FOUND"},
        {"POST", "/v1/me/sign-in-code", R"({"lang":"en"})", true, 200, "code"},
        {"POST", "/v1/me/connection-reports", R"({"reports":[]})", true, 400, "VALIDATION_ERROR"},
        {"GET", "/v1/me/shield", "", true, 200, "categories"},
        {"PATCH", "/v1/me/shield", R"({"categories":{"adult":true}})", true, 200, "categories"},
        {"POST", "/v1/me/shield/reports", R"({"domain":"example.org","note":""})", true, 202, "received"},
        {"GET", "/v1/broadcasts", "", false, 200, "broadcasts"},
        {"GET", "/v1/app-update?channel=linux&build=10004", "", false, 200, "latest"},
        {"DELETE", "/v1/me", R"({"code":"{wrong:delete_account}"})", true, 400, "OTP_INVALID"},
    };
    // Falls back to six zeros when the backend has no code for this address and purpose, so a row
    // can still be filled in after its code was used up.
    auto codeFor = [&](const std::string& address, const std::string& purpose) {
        auto v = base::json::parse(
            backend->control("GET", "/_dev/code?email=" + address + "&purpose=" + purpose));
        return v && v->find("code") ? v->find("code")->str() : std::string("000000");
    };
    // Must never return the real code. 999999 serves unless that happens to be the code, in which
    // case 999998 is taken.
    auto wrong = [](const std::string& code) { return code == "999999" ? "999998" : "999999"; };
    auto expand = [&](std::string b) {
        // Replaces until the name no longer occurs, so a row may use it more than once. The
        // replacement must not contain the name itself, or the loop would not end.
        auto put = [&](const std::string& hole, const std::string& with) {
            for (size_t at; (at = b.find(hole)) != std::string::npos;) b.replace(at, hole.size(), with);
        };
        put("{mail}", mail);
        put("{other}", other);
        put("{fresh}", fresh);
        // Read when the row is sent and not when the table is built, so it is the id the engine
        // holds at that moment.
        put("{device}", engine->secretsCopy().DeviceID);
        put("{wrong:other}", wrong(codeFor(other, "signin")));
        for (std::string p : {"set_password", "delete_account"}) {
            auto c = codeFor(mail, p);
            put("{code:" + p + "}", c);
            put("{wrong:" + p + "}", wrong(c));
        }
        return b;
    };
    for (const auto& c : cases) {
        std::string what = c.method + " " + c.path + " " + c.body;
        // The change stays in force for the rows after this one as well.
        if (!c.config.empty()) backend->control("POST", "/_dev/config", c.config);
        auto r = api(c.method, expand(c.path), expand(c.body), c.auth);
        ASSERT_TRUE(r) << what << ": " << r.error().message();
        EXPECT_EQ(r->Status, c.status) << what << ": " << r->Body;
        if (c.status >= 400) {
            EXPECT_EQ(errorCode(r->Body), c.code) << what;
            // These two refusals are temporary, so the answer must also say how long to wait; a
            // missing or zero value counts as a failure.
            if (c.status == 429 || c.status == 503) {
                EXPECT_GT(r->RetryAfter.value_or(0), 0) << what;
            }
        } else if (!c.code.empty()) {
            auto v = base::json::parse(r->Body);
            EXPECT_TRUE(v && v->isObject() && v->find(c.code)) << what << ": " << r->Body;
        }
    }
    // Takes the added city out again, since SetUp does not reset the locations and later tests
    // share the backend.
    backend->control("POST", "/_dev/config", R"({"locations":)" + locations + "}");
}

// What the interface reads of an update answer: notes as lines of text, and a
// minimum system only for the channel that has one.
TEST_F(appBackend, UpdateAnswerPerChannel) {
    backend->control("POST", "/_dev/config",
                     R"({"update":{"build":20000,"version":"2.0.0","notes":"- Faster\n- Fixes"}})");
    // Returns the raw JSON of the offer, for the caller to parse. A lambda that returns a value
    // cannot use ASSERT, so a bad answer is recorded with EXPECT and ends up as an empty string,
    // which the caller's own ASSERT then stops on.
    auto latest = [&](const std::string& channel) {
        auto r = api("GET", "/v1/app-update?channel=" + channel + "&build=10004", "", false);
        EXPECT_TRUE(r && r->Status == 200);
        auto v = base::json::parse(r ? r->Body : "");
        return v && v->find("latest") ? std::string(v->find("latest")->raw()) : std::string();
    };
    auto win = base::json::parse(latest("windows"));
    auto onLinux = base::json::parse(latest("linux"));
    ASSERT_TRUE(win && onLinux);
    // The config text carries a backslash and an n inside a raw string, which is a JSON escape.
    // After parsing it is a real line break, as in the expected text here.
    EXPECT_EQ(win->find("notes")->str(), "- Faster\n- Fixes");
    EXPECT_EQ(win->find("minOs")->str(), "10.0.19041");
    EXPECT_EQ(onLinux->find("minOs"), nullptr);
}

TEST_F(appBackend, Rejections) {
    // Four separate reasons to refuse: a method outside the allowed ones, another API version, the
    // refresh endpoint that the engine uses only on its own behalf, and a character not accepted
    // in a query. All are turned down by the engine with the same error.
    for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{{"HEAD", "/v1/me"},
                                                                        {"GET", "/v2/me"},
                                                                        {"GET", "/v1/auth/refresh"},
                                                                        {"GET", "/v1/me?x=<"}}) {
        auto r = api(m, p);
        ASSERT_FALSE(r) << m << " " << p;
        EXPECT_TRUE(r.error().is(kNotAllowed));
    }
    // The path is allowed, but the body is an array where the engine needs an object to add its
    // fields to. The count shows that nothing was sent.
    auto r = api("POST", "/v1/connect", "[1]");
    EXPECT_FALSE(r);
    EXPECT_EQ(backend->count("POST", "/v1/connect"), 0);
}

// ---- updates ---------------------------------------------------------------------------

namespace {

// Stores a file for the backend to offer and returns its JSON answer, which includes the sha256 of
// the bytes.
std::string upload(const std::string& name, const std::string& bytes) {
    return backend->control(
        "POST", "/_dev/file",
        R"({"name":")" + name + R"(","base64":")" + base::base64Encode(bytes) + R"("})");
}

}  // namespace

TEST_F(appBackend, UpdateDownloads) {
    std::string bytes(300000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so zero
    // bytes and line ends are part of the download too.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    upload("ovrin-1.0.5.run", bytes);
    std::string good = base::json::parse(upload("ovrin-1.0.5.run", bytes))->find("sha256")->str();
    std::string upper = good;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Three outcomes are told apart. "open" means the file was fetched, checked and opened. "page"
    // means the offer itself was unusable, so the website is opened and no download starts; the
    // size 314572801 is 300 * 1024 * 1024 plus one. A message key means that nothing was opened
    // and the info shows that error.
    struct Case {
        std::string name, file, fault, want;  // want: "open", "page", or a message key
    } cases[] = {
        {"good", R"({"arch":"x64","name":"ovrin-1.0.5.run"})", "", "open"},
        {"more bytes than promised", R"({"arch":"x64","name":"ovrin-1.0.5.run"})",
         R"({"path":"/dl/*","extraBytes":10,"times":10})", "update.download.failed"},
        {"wrong digest",
         R"({"arch":"x64","name":"ovrin-1.0.5.run","sha256":")" + std::string(64, '0') + "\"}", "",
         "update.download.badFile"},
        {"empty", R"({"arch":"x64","name":"ovrin-1.0.5.run","size":0})", "", "page"},
        {"too large", R"({"arch":"x64","name":"ovrin-1.0.5.run","size":314572801})", "", "page"},
        {"capital digest", R"({"arch":"x64","name":"ovrin-1.0.5.run","sha256":")" + upper + "\"}",
         "", "page"},
        {"other processor only", R"({"arch":"arm64","name":"ovrin-1.0.5.run"})", "",
         "update.download.failed"},
    };
#ifndef _WIN32
    // Another account took the shared temporary folder's download folder first.
    TempDir shared;
    fs::create_directories(shared.path / "theirs");
    fs::create_directory_symlink(shared.path / "theirs", shared.path / "ovrin-update");
    // Restores the variable even when an ASSERT leaves the test early. The old value is copied
    // into a string because the pointer from getenv may not survive setenv. It is declared after
    // the shared folder, so the variable is put back before that folder is removed.
    struct TmpDir {
        std::optional<std::string> old;
        explicit TmpDir(const fs::path& p) {
            if (const char* v = std::getenv("TMPDIR")) old = v;
            setenv("TMPDIR", p.c_str(), 1);
        }
        ~TmpDir() { old ? setenv("TMPDIR", old->c_str(), 1) : unsetenv("TMPDIR"); }
    } tmp(shared.path);
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, host and engine, because a found update is kept by the
        // engine and would otherwise carry over into the next case.
        TempDir d;
        TestHost h;
        h.service = host.service;
        EngineOptions o{.Dir = d.path, .Version = "1.0.4", .Host = &h, .Platform = "windows"};
        o.Now = clock.clock();
        o.Send = loopbackSender(backend->port);
        auto e = std::move(*Engine::New(std::move(o)));
        backend->control(
            "POST", "/_dev/config",
            R"({"update":{"build":10005,"version":"1.0.5","files":[)" + c.file + "]}}");
        if (!c.fault.empty()) backend->control("POST", "/_dev/fault", c.fault);
        ASSERT_TRUE(e->Call("lookForUpdates", "[]"));
        auto [ctx, cancel] = base::Context::withCancel(base::Context());
        std::thread loop([&, ctx = ctx] { e->Run(ctx); });
        for (int i = 0; i < 2000 && e->plainCopy().Update.empty(); ++i)
            std::this_thread::sleep_for(5ms);
        // Order matters: the loop is stopped and joined first, so that it can start nothing more,
        // and then the tasks it had started are awaited.
        cancel();
        loop.join();
        e->WaitTasks();
        ASSERT_FALSE(e->plainCopy().Update.empty());
        EXPECT_NE(e->InfoJSON().find("\"update\":"), std::string::npos);
        ASSERT_TRUE(e->Call("installUpdate", "[]"));
        // The call returns while the download may still run; file, info and opened list are final
        // only after this wait.
        e->WaitTasks();
        auto info = e->InfoJSON();
        auto dest = d.path / "update" / "ovrin-1.0.5.run";
        if (c.want == "open") {
            ASSERT_EQ(h.opened.size(), 1u);
            EXPECT_EQ(h.opened[0], dest.string());
            EXPECT_EQ(*base::readFile(dest), bytes);
            EXPECT_EQ(info.find("\"download\""), std::string::npos);
            // Progress is pushed in steps of at least 1 %.
            size_t steps = 0;
            for (const auto& v : h.eventsNamed("info"))
                if (v.find("\"download\":{\"progress\"") != std::string::npos) ++steps;
            EXPECT_GT(steps, 10u);
            // From 0 to 100 percent in steps of at least one there are at most 101 events. The
            // lower bound shows that progress was reported along the way and not just at the end.
            EXPECT_LE(steps, 101u);
        } else if (c.want == "page") {
            ASSERT_EQ(h.opened.size(), 1u);
            EXPECT_EQ(h.opened[0], "https://ovrin.app/download");
            EXPECT_EQ(backend->count("GET", "/dl/ovrin-1.0.5.run"), 0);
        } else {
            EXPECT_TRUE(h.opened.empty());
            EXPECT_NE(info.find("\"error\":\"" + c.want + "\""), std::string::npos) << info;
            if (c.want == "update.download.badFile") {
                // The bytes had arrived in full before the digest was compared, so the rejected
                // file has to be removed again.
                EXPECT_FALSE(fs::exists(dest));
            }
        }
        // SetUp runs once for the whole table, so each case clears up after itself. The
        // extra-bytes fault allows ten uses and would spoil the next download, and the
        // zero-download check needs an empty log.
        backend->control("POST", "/_dev/faults/clear");
        backend->control("POST", "/_dev/log/clear");
    }
}

TEST_F(appBackend, TwoInstallsOneDownload) {
    makeEngine("windows");
    upload("ovrin-1.0.6.run", std::string(1000, 'x'));
    backend->control(
        "POST", "/_dev/config",
        R"({"update":{"build":10006,"version":"1.0.6","files":[{"arch":"x64","name":"ovrin-1.0.6.run"}]}})");
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    ASSERT_TRUE(engine->Call("lookForUpdates", "[]"));
    std::thread loop([&, ctx = ctx] { engine->Run(ctx); });
    for (int i = 0; i < 2000 && engine->plainCopy().Update.empty(); ++i)
        std::this_thread::sleep_for(5ms);
    cancel();
    loop.join();
    engine->WaitTasks();
    // Holds the download for 300 ms so that the second request, 50 ms later, meets one in
    // progress. Both calls succeed, but the file is fetched once and opened once.
    backend->control("POST", "/_dev/fault", R"({"path":"/dl/*","delayMs":300})");
    ASSERT_TRUE(engine->Call("installUpdate", "[]"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(engine->Call("installUpdate", "[]"));
    engine->WaitTasks();
    EXPECT_EQ(backend->count("GET", "/dl/ovrin-1.0.6.run"), 1);
    EXPECT_EQ(host.opened.size(), 1u);
}

// Elsewhere than on Windows the package manager brings updates: the backend is
// told the platform, and an offered installer is neither fetched nor opened.
TEST_F(appBackend, OffWindowsUpdatesComeFromThePackageManager) {
    upload("ovrin-1.0.5.exe", std::string(1000, 'x'));
    backend->control(
        "POST", "/_dev/config",
        R"({"update":{"build":10005,"version":"1.0.5","files":[{"arch":"x64","name":"ovrin-1.0.5.exe"}]}})");
    TempDir d;
    TestHost h;
    h.service = host.service;
    EngineOptions o{.Dir = d.path, .Version = "1.0.4", .Host = &h, .Platform = "linux"};
    o.Now = clock.clock();
    o.Send = loopbackSender(backend->port);
    auto e = std::move(*Engine::New(std::move(o)));
    ASSERT_TRUE(e->Call("lookForUpdates", "[]"));
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    std::thread loop([&, ctx = ctx] { e->Run(ctx); });
    for (int i = 0; i < 2000 && e->plainCopy().Update.empty(); ++i)
        std::this_thread::sleep_for(5ms);
    cancel();
    loop.join();
    e->WaitTasks();
    ASSERT_FALSE(e->plainCopy().Update.empty());
    auto log = base::json::parse(backend->control("GET", "/_dev/log"));
    ASSERT_TRUE(log);
    std::string path, app, agent;
    // Keeps the last update request and its headers. The prefix is compared because the logged
    // path carries the query, which is checked in full below: version 1.0.4 is sent as build
    // 10004.
    for (const auto& r : log->find("requests")->items()) {
        std::string p;
        base::json::Reader(r).get("path", p);
        if (!p.starts_with("/v1/app-update")) continue;
        path = p;
        base::json::Reader(*r.find("headers")).get("x-ovrin-app", app).get("user-agent", agent);
    }
    EXPECT_EQ(path, "/v1/app-update?channel=linux&build=10004");
    EXPECT_EQ(app, "linux/1.0.4/10004");
    EXPECT_EQ(agent, "OVRIN VPN/1.0.4 (Linux)");
    EXPECT_NE(e->InfoJSON().find(R"("platform":"linux")"), std::string::npos);

    ASSERT_TRUE(e->Call("installUpdate", "[]"));
    e->WaitTasks();
    EXPECT_EQ(backend->count("GET", "/dl/ovrin-1.0.5.exe"), 0);
    EXPECT_TRUE(h.opened.empty());
    // Not even the download folder may appear, so the platform has to be checked before any file
    // work.
    EXPECT_FALSE(fs::exists(d.path / "update"));
    EXPECT_EQ(e->InfoJSON().find("\"download\""), std::string::npos);
}

// ---- hosts, routes and reports ------------------------------------------------------------

TEST_F(appBackend, HostListNeedsAGoodSignature) {
    backend->control(
        "POST", "/_dev/config",
        R"({"hosts":{"keyId":")" + backend->keyId +
            R"(","version":2,"list":["api2.ovrin.test"],"ttlDays":90,"badSignature":true}})");
    // Any ordinary answer is enough to set off the fetch of the host list, which runs as a
    // background task. Its effects can be checked only after the wait.
    ASSERT_TRUE(api("GET", "/v1/broadcasts", "", false));
    waitTasks();
    EXPECT_EQ(backend->count("GET", "/v1/api-hosts"), 1);
    EXPECT_FALSE(engine->plainCopy().Hosts.List);
    // The refused list leaves no trace except its version, which is saved as tried. Version 3 with
    // a good signature is then fetched and taken, so one bad list does not block the next.
    EXPECT_NE(base::readFile(dir.path / "state.json")->find("\"hostsTried\":2"), std::string::npos);

    backend->control("POST", "/_dev/config",
                     R"({"hosts":{"keyId":")" + backend->keyId +
                         R"(","version":3,"list":["api3.ovrin.test"],"ttlDays":90}})");
    ASSERT_TRUE(api("GET", "/v1/broadcasts", "", false));
    waitTasks();
    auto list = engine->plainCopy().Hosts.List;
    ASSERT_TRUE(list);
    EXPECT_EQ(list->V, 3);
    EXPECT_EQ(list->Hosts, std::vector<std::string>{"api3.ovrin.test"});
    EXPECT_EQ(engine->plainCopy().Hosts.LastGood, "api.ovrin.test");
}

TEST_F(appBackend, DirectRoutesOnlyWhenUsable) {
    auto routes = [](std::string country, int version, int v4) {
        std::string list;
        for (int i = 0; i < v4; ++i)
            list += (i ? ",\"" : "\"") + std::to_string(1 + i / 65536) + "." +
                    std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24\"";
        return R"({"routes":{"version":)" + std::to_string(version) + R"(,"countryCode":")" +
               country + R"(","builtAt":"2026-12-14T03:00:00Z","ipv4":[)" + list +
               R"(],"ipv6":[]}})";
    };
    // The rows run in order against one engine. The first is refused for its country and the
    // second for one network too many; 4000 is the largest count taken. The last would be fine by
    // itself but repeats version 5, which is already held.
    struct Case {
        std::string doc;
        bool taken;
    } cases[] = {{routes("TR", 5, 10), false},
                 {routes("IR", 5, 4001), false},
                 {routes("IR", 5, 4000), true},
                 {routes("IR", 5, 3), false}};
    std::string tag;
    for (const auto& c : cases) {
        backend->control("POST", "/_dev/config", c.doc);
        // Moves the clock by more than a day so that each round asks for routes again; the final
        // count of four depends on it.
        clock.advance(25h);
        ASSERT_TRUE(api("GET", "/v1/broadcasts", "", false));
        waitTasks();
        auto held = engine->plainCopy().Routes;
        if (c.taken) {
            ASSERT_TRUE(held);
            EXPECT_EQ(held->IPv4.size(), 4000u);
            tag = engine->plainCopy().RoutesETag;
            EXPECT_FALSE(tag.empty());
        }
        // File and memory must agree in each round: no file after the two refusals, and one from
        // the third round on.
        EXPECT_EQ(fs::exists(dir.path / "direct-routes.json"), held.has_value());
    }
    // The last answer had the same version: nothing changed, not even the tag.
    EXPECT_EQ(engine->plainCopy().RoutesETag, tag);
    EXPECT_EQ(engine->plainCopy().Routes->IPv4.size(), 4000u);
    EXPECT_EQ(backend->count("GET", "/v1/direct-routes"), 4);
}

TEST_F(appBackend, UpdateForAnotherBuildIgnored) {
    // The engine runs build 10004 and the answer speaks of 10003, so nothing of it may be kept or
    // shown.
    backend->control(
        "POST", "/_dev/fault",
        R"({"path":"/v1/app-update","status":200,"body":{"build":10003,"latest":null}})");
    ASSERT_TRUE(engine->Call("lookForUpdates", "[]"));
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    std::thread loop([&, ctx = ctx] { engine->Run(ctx); });
    // The request is counted when it reaches the backend, before the engine has dealt with the
    // answer. WaitTasks further down closes that gap.
    for (int i = 0; i < 2000 && backend->count("GET", "/v1/app-update") == 0; ++i)
        std::this_thread::sleep_for(5ms);
    cancel();
    loop.join();
    engine->WaitTasks();
    EXPECT_EQ(backend->count("GET", "/v1/app-update"), 1);
    EXPECT_TRUE(engine->plainCopy().Update.empty());
    EXPECT_EQ(engine->InfoJSON().find("\"update\""), std::string::npos);
}

TEST_F(appBackend, ReportsSentInFifties) {
    signIn(email());
    std::vector<connect::Report> many;
    for (int i = 0; i < 120; ++i) {
        connect::Report r;
        r.MachineID = "m" + std::to_string(i);
        r.Kind = "normal";
        r.Protocol = "wireguard";
        r.Outcome = "success";
        r.At = clock.now();
        r.CountryCode = "IR";
        many.push_back(r);
    }
    // Hands over the same batch with each answer, as a service does until the batch is
    // acknowledged. The count of 120 after Unblock shows that it was filed once.
    host.service = [&](const ipc::Request&) {
        ipc::State s;
        s.V = 1;
        s.Status = "disconnected";
        ipc::Batch b;
        b.ID = "BATCHBBBBBBBBBBBBBBBBBBBBB";
        b.Reports = many;
        s.Batch = b;
        return s;
    };
    ASSERT_TRUE(engine->Unblock());
    ASSERT_EQ(engine->plainCopy().Reports.size(), 120u);
    auto sentNow = [&] {
        auto v = base::json::parse(backend->control("GET", "/_dev/reports"));
        return v->find("reports")->items().size();
    };
    // The backend may already hold reports, so the checks below use the growth since this point.
    size_t base0 = sentNow();
    // Sending keeps a gap of a minute, so the clock moves 61 seconds before each attempt. The API
    // call that follows is what sets the sending off. The first round sends 50 of the 120 and
    // leaves 70.
    clock.advance(61s);
    ASSERT_TRUE(api("GET", "/v1/me"));
    waitTasks();
    EXPECT_EQ(sentNow() - base0, 50u);
    EXPECT_EQ(engine->plainCopy().Reports.size(), 70u);

    backend->control("POST", "/_dev/fault",
                     R"({"path":"/v1/me/connection-reports","status":503,"code":"UNAVAILABLE"})");
    clock.advance(61s);
    ASSERT_TRUE(api("GET", "/v1/me"));
    waitTasks();
    // A 503 may pass, so the fifty reports of this attempt are kept and all 70 remain.
    EXPECT_EQ(engine->plainCopy().Reports.size(), 70u);

    backend->control(
        "POST", "/_dev/fault",
        R"({"path":"/v1/me/connection-reports","status":400,"code":"VALIDATION_ERROR"})");
    clock.advance(61s);
    ASSERT_TRUE(api("GET", "/v1/me"));
    waitTasks();
    // A 400 would come back for the same reports each time, so these fifty are dropped and 20
    // remain. The backend's total has not moved, which shows they were not accepted.
    EXPECT_EQ(engine->plainCopy().Reports.size(), 20u);
    EXPECT_EQ(sentNow() - base0, 50u);
    // Within a minute of the last sending nothing goes out.
    ASSERT_TRUE(api("GET", "/v1/me"));
    waitTasks();
    EXPECT_EQ(engine->plainCopy().Reports.size(), 20u);
}

TEST_F(appBackend, AccountsSurviveABackendRestart) {
    signIn(email());
    registerDevice();
    // A copy, because restart works on the same backend object and its field is compared with this
    // value afterwards.
    auto key = backend->signingKey;
    ASSERT_TRUE(backend->restart());
    EXPECT_EQ(backend->signingKey, key);  // the same signing key after a restart
    // The engine is not told of the restart. It goes on with the tokens and device it holds, so
    // this call and the connect below succeed only if the backend kept its accounts, sessions and
    // devices.
    auto devices = api("GET", "/v1/me/devices");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->Status, 200) << devices->Body;
    EXPECT_NE(devices->Body.find(engine->secretsCopy().DeviceID), std::string::npos);
    auto conn = api("POST", "/v1/connect", R"({"locationId":"fra1","kind":"normal"})");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Status, 200) << conn->Body;
}

TEST_F(appBackend, NewConnectTokenReachesARunningTunnel) {
    signIn(email());
    registerDevice();
    EXPECT_TRUE(host.requestsOf("update").empty());  // nothing runs yet
    host.service = [](const ipc::Request&) {
        ipc::State s;
        s.V = 1;
        s.Status = "connected";
        return s;
    };
    // Used here only as a pipe call whose answer tells the engine that a tunnel is connected.
    // Without it the engine would still believe that nothing runs and would send no update.
    ASSERT_TRUE(engine->Unblock());
    auto id = engine->secretsCopy().DeviceID;
    auto tok = api("POST", "/v1/me/devices/" + id + "/connect-token", "{}");
    ASSERT_TRUE(tok && tok->Status == 200);
    auto ups = host.requestsOf("update");
    ASSERT_EQ(ups.size(), 1u);
    // The push carries the complete account, with the private key next to the new token. Ack is
    // empty because the service has handed over no batch of reports so far.
    ASSERT_TRUE(ups[0].Update && ups[0].Update->Account);
    EXPECT_EQ(ups[0].Update->Account->ConnectToken, engine->secretsCopy().ConnectToken);
    EXPECT_EQ(ups[0].Update->Account->PrivateKey.size(), 32u);
    EXPECT_TRUE(ups[0].Ack.empty());
    // A token for another device id is not taken.
    auto other = api("POST", "/v1/me/devices/d_someone/connect-token", "{}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Status, 404);
}
