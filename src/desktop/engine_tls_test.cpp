// The engine with its real direct HTTPS sender against the development backend
// over TLS on loopback, trusting the backend's own CA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.hpp"
#include "desktop/devbackend_testing.hpp"
#include "desktop/engine.hpp"
#include "hosts/deployment.hpp"

using namespace ovrin;
using namespace ovrin::desktop;
using namespace ovrin::desktop::testing;
using namespace std::chrono_literals;

namespace {

// Shared by the whole suite: made once in SetUpTestSuite, deleted and set back to null in
// TearDownTestSuite. It sits outside the fixture because gtest makes a new fixture object for each
// test, while the backend has to outlive them.
DevBackend* backend = nullptr;

class appTLS : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setUpError = startDevBackend(backend, true);
        if (!setUpError.empty()) return;
        // Before the first TLS connection of this process: trust only the backend's CA.
        net::testing::setEnv("SSL_CERT_FILE", (backend->data.path / "ca.pem").string());
        hosts::Deployment dep;
        dep.Keys = {{backend->keyId, backend->signingKey}};
        hosts::useDeployment(dep);
    }
    static inline std::string setUpError;
    static void TearDownTestSuite() {
        delete backend;
        backend = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(setUpError.empty()) << setUpError;
        host.service = [](const ipc::Request&) {
            ipc::State s;
            s.V = 1;
            s.Status = "disconnected";
            return s;
        };
        override_ = "localhost:" + std::to_string(backend->port);
        // The update download it checks is the Windows edition's.
        EngineOptions o{.Dir = dir.path, .Version = "1.0.4", .Host = &host, .Platform = "windows"};
        o.Override = override_;
        auto e = Engine::New(std::move(o));
        ASSERT_TRUE(e) << e.error().message();
        engine = std::move(*e);
    }
    void TearDown() override {
        if (engine) engine->WaitTasks();
    }
    base::Result<APIAnswer> api(std::string method, std::string path, std::string body = "",
                                std::optional<bool> auth = std::nullopt) {
        return callAPI(*engine, std::move(method), std::move(path), std::move(body), auth);
    }
    // Control calls go over TLS too, with curl as an independent client.
    static std::string control(const std::string& method, const std::string& path,
                               const std::string& body = "") {
        auto file = backend->data.path / ("body-" + base::randomId().substr(0, 8));
        (void)base::writeFile(file, body);
        auto answer = backend->data.path / ("answer-" + base::randomId().substr(0, 8));
        // Through sh: curl takes the body's file as "@path", which is not a path by itself.
        net::testing::run({"sh", "-c",
                           "curl -s --cacert \"$1\" -X \"$2\" -H 'Content-Type: application/json' "
                           "--data-binary @\"$3\" \"$4\"",
                           "sh", (backend->data.path / "ca.pem").string(), method, file.string(),
                           "https://localhost:" + std::to_string(backend->port) + path},
                          answer.string());
        std::string out = base::readFile(answer).value_or("");
        fs::remove(answer);
        fs::remove(file);
        return out;
    }

    // Members are destroyed in reverse order, so engine goes first, then host, which it was given
    // by pointer, then dir, which holds its files. Keep engine declared after both.
    TempDir dir;
    TestHost host;
    std::unique_ptr<Engine> engine;
    std::string override_;  // the backend as host:port
};

}  // namespace

TEST_F(appTLS, SignInConnectAndUpdateOverHTTPS) {
    std::string mail = "tls" + base::randomId().substr(0, 6) + "@example.org";
    auto req = api("POST", "/v1/auth/otp/request",
                   R"({"email":")" + mail + R"(","purpose":"signin"})", false);
    ASSERT_TRUE(req) << req.error().message();
    ASSERT_EQ(req->Status, 200) << req->Body;
    // The code is read straight from the backend, so the sign-in needs no mailbox.
    auto code = base::json::parse(control("GET", "/_dev/code?email=" + mail));
    ASSERT_TRUE(code && code->find("code"));
    auto verify =
        api("POST", "/v1/auth/otp/verify",
            R"({"email":")" + mail + R"(","code":")" + code->find("code")->str() + R"("})", false);
    ASSERT_TRUE(verify && verify->Status == 200);
    auto reg = api("POST", "/v1/me/devices", "{}");
    ASSERT_TRUE(reg && reg->Status == 201) << (reg ? reg->Body : reg.error().message());
    auto conn = api("POST", "/v1/connect", R"({"locationId":"fra1","kind":"normal"})");
    ASSERT_TRUE(conn && conn->Status == 200);
    EXPECT_EQ(engine->Configs().size(), 1u);
    auto plain = engine->plainCopy();
    // Both are looked up by host:port exactly as in override_, while the stored address is bare,
    // without the port.
    EXPECT_EQ(plain.Hosts.LastGood, override_);
    EXPECT_EQ(plain.Addresses[override_], "127.0.0.1");

    // An update file streamed through the real client, checked and opened.
    std::string bytes(200000, 'z');
    // The file name has to match the one in the update's files entry below. Base64 lets the bytes
    // travel inside a JSON body.
    control("POST", "/_dev/file",
            R"({"name":"ovrin-2.0.0.run","base64":")" + base::base64Encode(bytes) + R"("})");
    control(
        "POST", "/_dev/config",
        R"({"update":{"build":20000,"version":"2.0.0","files":[{"arch":"x64","name":"ovrin-2.0.0.run"}]}})");
    ASSERT_TRUE(engine->Call("lookForUpdates", "[]"));
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    std::thread loop([&, ctx = ctx] { engine->Run(ctx); });
    // Polls for at most 1000 times 10 ms, about 10 seconds, and leaves the verdict to the
    // assertion below, so the loop thread is joined even when no update shows up.
    for (int i = 0; i < 1000 && engine->plainCopy().Update.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // Cancel comes before join, or join would wait for a Run that was not told to stop. WaitTasks
    // then lets tasks still under way finish before the state is read.
    cancel();
    loop.join();
    engine->WaitTasks();
    ASSERT_FALSE(engine->plainCopy().Update.empty());
    ASSERT_TRUE(engine->Call("installUpdate", "[]"));
    engine->WaitTasks();
    ASSERT_EQ(host.opened.size(), 1u);
    auto got = base::readFile(host.opened[0]);
    ASSERT_TRUE(got) << host.opened[0] << " " << engine->InfoJSON();
    EXPECT_EQ(*got, bytes);
    // The backend is shared by the suite, so the offer is withdrawn; otherwise it would still
    // stand for the next test.
    control("POST", "/_dev/config", R"({"update":null})");
}

// A backend that drops the connection after reading the request gave no
// answer: the call fails as a transport error, so the interface takes its
// network path instead of reading a status.
TEST_F(appTLS, DroppedConnectionIsATransportError) {
    control("POST", "/_dev/fault", R"({"method":"POST","path":"/v1/auth/otp/request","drop":true})");
    auto dropped = api("POST", "/v1/auth/otp/request",
                       R"({"email":"drop@example.org","purpose":"signin"})", false);
    ASSERT_FALSE(dropped) << "status " << dropped->Status << " body " << dropped->Body;
    EXPECT_NE(dropped.error().message().find("closed before an answer"), std::string::npos)
        << dropped.error().message();

    control("POST", "/_dev/fault", R"({"path":"/v1/broadcasts","drop":true,"times":20})");
    auto call = engine->Call("api", R"([{"method":"GET","path":"/v1/broadcasts","auth":false}])");
    EXPECT_FALSE(call) << *call;
    control("POST", "/_dev/faults/clear");
}
