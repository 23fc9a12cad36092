// The engine with its real direct HTTPS sender against the development backend
// over TLS on loopback, trusting the backend's own CA.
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

DevBackend* backend = nullptr;

class appTLS : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setUpError = startDevBackend(backend, true);
        if (!setUpError.empty()) return;
        // Before the first TLS connection of this process: trust only the backend's CA.
        ::setenv("SSL_CERT_FILE", (backend->data.path / "ca.pem").c_str(), 1);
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
        EngineOptions o{.Dir = dir.path, .Version = "1.0.4", .Host = &host};
        o.Override = override_;
        o.TempDir = dir.path / "tmp";
        fs::create_directories(o.TempDir);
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
        std::string cmd = "curl -s --cacert '" + (backend->data.path / "ca.pem").string() +
                          "' -X " + method +
                          " -H 'Content-Type: application/json' --data-binary @'" + file.string() +
                          "' 'https://localhost:" + std::to_string(backend->port) + path + "'";
        FILE* f = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        if (f) ::pclose(f);
        fs::remove(file);
        return out;
    }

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
    EXPECT_EQ(plain.Hosts.LastGood, override_);
    EXPECT_EQ(plain.Addresses[override_], "127.0.0.1");

    // An update file streamed through the real client, checked and opened.
    std::string bytes(200000, 'z');
    control("POST", "/_dev/file",
            R"({"name":"ovrin-2.0.0.run","base64":")" + base::base64Encode(bytes) + R"("})");
    control(
        "POST", "/_dev/config",
        R"({"update":{"build":20000,"version":"2.0.0","files":[{"arch":"x64","name":"ovrin-2.0.0.run"}]}})");
    ASSERT_TRUE(engine->Call("lookForUpdates", "[]"));
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    std::thread loop([&, ctx = ctx] { engine->Run(ctx); });
    for (int i = 0; i < 1000 && engine->plainCopy().Update.empty(); ++i)
        std::this_thread::sleep_for(10ms);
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
    control("POST", "/_dev/config", R"({"update":null})");
}
