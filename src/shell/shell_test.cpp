// The portable shell logic: serving, the bridge's messages, the tray menu,
// message language, the single-instance hand-over and the host's reactions.
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/json.hpp"
#include "desktop/engine.hpp"
#include "desktop/testing.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"
#include "shell/single.hpp"
#include "shell/text.hpp"

using namespace ovrin;
using namespace ovrin::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls f up to 500 times with 5 ms between tries, about 2.5 s in all. f runs once more at the
// end, so a condition that turns true during the last sleep still counts; it also means f is asked
// again after it first held and must still hold then.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(5ms);
    return f();
}

// The page holds <head> twice, so the expected body in the Serve test can tell one insertion at
// the first from an insertion at every one.
const std::array<Asset, 3> kTree{{
    {"assets/index-1a2b.js", "console.log(1)"},
    {"flags/ir.svg", "<svg/>"},
    {"index.html", "<!doctype html><html><head><title>x</title><head></html>"},
}};

}  // namespace

// The table pins the path rules: "/" gives the index page, a path needs its leading slash, a
// folder is not a file, and "/../index.html" is refused rather than resolved to the page.
// "/ovrin.js" is not in kTree and still answers 200, because the server supplies the bridge
// itself.
TEST(Serve, EveryAnswer) {
    Server s{Tree(kTree)};
    struct Case {
        std::string_view path;
        int status;
        std::string_view type;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/index.html", 200, "text/html; charset=utf-8"},
        {"/ovrin.js", 200, "text/javascript; charset=utf-8"},
        {"/assets/index-1a2b.js", 200, "text/javascript; charset=utf-8"},
        {"/flags/ir.svg", 200, "image/svg+xml"},
        {"/flags/", 404, "text/plain; charset=utf-8"},
        {"/../index.html", 404, "text/plain; charset=utf-8"},
        {"flags/ir.svg", 404, "text/plain; charset=utf-8"},
        {"/missing.png", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto a = s.serve(c.path);
        EXPECT_EQ(a.Status, c.status) << c.path;
        EXPECT_EQ(a.Type, c.type) << c.path;
    }
    EXPECT_EQ(s.serve("/ovrin.js").Body, kBridgeScript);
    EXPECT_EQ(s.serve("/flags/ir.svg").Body, "<svg/>");
    // The bridge goes right after the first <head>, before anything of the page.
    EXPECT_EQ(s.serve("/").Body,
              "<!doctype html><html><head><script type=\"module\" src=\"/ovrin.js\"></script>"
              "<title>x</title><head></html>");
    EXPECT_TRUE(s.hasIndex());
    // With an empty tree the index is reported missing and "/" is a plain 404, not an empty page
    // with the bridge in it.
    EXPECT_FALSE(Server(Tree()).hasIndex());
    EXPECT_EQ(Server(Tree()).serve("/").Status, 404);
}

TEST(Bridge, CallMessages) {
    auto m = parseCall(R"({"id":7,"name":"start","args":"[\"fra1\"]"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ID, 7);
    EXPECT_EQ(m->Name, "start");
    // The arguments travel as a string that itself holds JSON. parseCall undoes only the outer
    // quoting, so Args is still the text of an array.
    EXPECT_EQ(m->Args, "[\"fra1\"]");
    // Wrong names or arguments still reach the engine, which refuses them.
    auto odd = parseCall(R"({"id":8,"name":3,"args":"[]"})");
    // A name of the wrong type becomes empty instead of failing the parse. The id is kept, so the
    // refusal can still be addressed to the call.
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->ID, 8);
    EXPECT_EQ(odd->Name, "");
    // None of these carries a usable id: it is absent, a string, zero or a fraction, or the text
    // is no JSON object at all. Without an id there is no call to reply to.
    for (std::string_view bad : {"", "ready", "[]", R"({"name":"info"})", R"({"id":"1"})",
                                 R"({"id":0,"name":"info"})", R"({"id":1.5})"})
        EXPECT_FALSE(parseCall(bad)) << bad;
}

TEST(Bridge, ScriptsQuoteWhatTheyCarry) {
    // Texts from the engine and the backend end up inside a script: they must
    // stay one string literal whatever they hold.
    std::string tricky = "a\"b');alert(1);//\n</script>\u2028";
    // The result is passed to the page as quoted text, not as an object literal, so its inner
    // quotes come out escaped. The second argument tells success (true) from an error message
    // (false).
    EXPECT_EQ(replyScript(3, std::string("{\"v\":1}")),
              R"(window.__ovrinHost.reply(3,true,"{\"v\":1}");)");
    auto err = replyScript(4, base::fail(tricky));
    EXPECT_EQ(err, "window.__ovrinHost.reply(4,false," + base::json::quote(tricky) + ");");
    // A raw line feed would end the JavaScript string literal with a syntax error, and the page
    // would never get the reply.
    EXPECT_EQ(err.find('\n'), std::string::npos);
    // Event names get the "ovrin:" prefix here, and an empty value is still passed as an explicit
    // empty string.
    EXPECT_EQ(eventScript("tray", ""), R"(window.__ovrinHost.emit("ovrin:tray","");)");
    EXPECT_EQ(eventScript("command", "\"connect\""),
              R"(window.__ovrinHost.emit("ovrin:command","\"connect\"");)");
}

TEST(Tray, MenuFollowsTheLabels) {
    desktop::Tray t;
    t.Open = "Open";
    t.Settings = "Settings";
    t.Quit = "Quit";
    // Reduces a menu to its actions; separators show up as None, so the expected lists check
    // grouping as well as order.
    auto kinds = [](const std::vector<MenuItem>& m) {
        std::vector<Action> out;
        for (const auto& i : m) out.push_back(i.Do);
        return out;
    };
    using enum Action;
    // Open, Settings and Quit are there without any tunnel entry. Connect, Disconnect and Unblock,
    // when labelled, go between the first separator and Settings and bring no separator of their
    // own, so five entries become seven with two of them.
    EXPECT_EQ(kinds(menuOf(t)), (std::vector<Action>{Open, None, Settings, None, Quit}));
    t.Connect = "Connect";
    t.Unblock = "Unblock";
    EXPECT_EQ(kinds(menuOf(t)),
              (std::vector<Action>{Open, None, Connect, Unblock, Settings, None, Quit}));
    // An entry exists only while its label is set. Clearing Connect and setting Disconnect puts
    // the new entry in the same place, index 2.
    t.Connect.reset();
    t.Disconnect = "Disconnect";
    auto m = menuOf(t);
    EXPECT_EQ(kinds(m),
              (std::vector<Action>{Open, None, Disconnect, Unblock, Settings, None, Quit}));
    EXPECT_EQ(m[2].Label, "Disconnect");
}

TEST(Text, WebView2MessageLanguage) {
    struct Case {
        std::vector<std::string> langs;
        std::string_view starts;
        bool rtl;
    } cases[] = {
        {{"de-DE", "fa-IR"}, "OVRIN VPN به", true},  {{"AR-EG"}, "يحتاج", true},
        {{"pt-BR", "en-US"}, "O OVRIN VPN", false},  {{"zh-Hans-CN"}, "OVRIN VPN 需要", false},
        {{"de-DE", "nl"}, "OVRIN VPN needs", false}, {{}, "OVRIN VPN needs", false},
    };
    // The first listed language that has a text wins: German has none, so {"de-DE", "fa-IR"} gives
    // Persian, while {"de-DE", "nl"} and an empty list fall back to English. Case and region don't
    // matter, as "AR-EG" shows. The link stands on its own last line, after a colon that is
    // full-width in Chinese.
    for (const auto& c : cases) {
        auto t = webView2Text(c.langs, "https://example.test/dl");
        EXPECT_TRUE(t.Message.starts_with(c.starts)) << t.Message;
        EXPECT_TRUE(t.Message.ends_with(":\nhttps://example.test/dl") ||
                    t.Message.ends_with("：\nhttps://example.test/dl"))
            << t.Message;
        EXPECT_EQ(t.RightToLeft, c.rtl) << t.Message;
    }
}

TEST(Single, HandOverMessages) {
    EXPECT_TRUE(startedHidden({"-x", "-hidden"}));
    // Only the exact spelling counts: no second dash, no value, no bare word.
    EXPECT_FALSE(startedHidden({"--hidden", "-hidden=1", "hidden"}));
    // The second argument holds a quote and a line feed on purpose. The line feed ends a message
    // on the wire, so the one inside must be escaped, which the count of one below checks.
    HandOver h{{"-hidden", "a \"b\"\n", "ü"}, "_TIME1234"};
    auto msg = handOverMessage(h);
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1);
    EXPECT_EQ(handOverFrom(msg).value(), h);
    // Missing fields are read as empty, whereas a field of the wrong type, a non-object or text
    // after the object makes the whole message fail.
    EXPECT_EQ(handOverFrom("{}\n").value(), HandOver{});
    for (std::string_view bad : {"", "[]\n", R"({"args":[1]})", R"({"args":"-hidden"})", "{} x\n"})
        EXPECT_FALSE(handOverFrom(bad)) << bad;
}

TEST(Single, SecondStartHandsOver) {
    desktop::testing::TempDir d;
    auto dir = d.path / "rt";
    auto first = Instance::Take(dir);
    ASSERT_TRUE(first) << first.error().message();
    // Two takes in one process still collide on Linux, because flock belongs to the open file and
    // each Take opens the lock file anew.
    auto second = Instance::Take(dir);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kHeld));

    std::mutex m;
    std::vector<HandOver> got;
    // The callback runs on the serving thread, hence the mutex around got.
    ASSERT_TRUE((*first)->Serve([&](HandOver h) {
        std::lock_guard l(m);
        got.push_back(std::move(h));
    }));
    // No waiting is needed before got is read: Tell returns only after the callback has run and
    // the answer has come back.
    ASSERT_TRUE(Instance::Tell(dir, {}));
    ASSERT_TRUE(Instance::Tell(dir, {{"-hidden"}, "tok"}));
    {
        std::lock_guard l(m);
        EXPECT_EQ(got, (std::vector<HandOver>{{}, {{"-hidden"}, "tok"}}));
    }

    // Once the first has gone, the lock and the socket are free again.
    first->reset();
    EXPECT_TRUE(Instance::Take(dir));
}

namespace {

// Records what the shell asks of the platform.
struct FakeWindow : Window {
    // Replies to page calls are written from tasks of their own while the test thread collects
    // them, so the records are locked.
    std::mutex m;
    std::vector<std::string> scripts;
    std::vector<bool> images;
    int shown = 0, quits = 0;
    std::vector<std::string> activations;
    std::vector<MenuItem> items;
    std::string tooltip;
    void Show(std::string activation) override {
        std::lock_guard l(m);
        ++shown;
        activations.push_back(std::move(activation));
    }
    void Script(std::string js) override {
        std::lock_guard l(m);
        scripts.push_back(std::move(js));
    }
    void TrayImage(bool on) override {
        std::lock_guard l(m);
        images.push_back(on);
    }
    void TrayMenu(std::vector<MenuItem> i, std::string t) override {
        std::lock_guard l(m);
        items = std::move(i);
        tooltip = std::move(t);
    }
    base::Status Notify(std::string_view, std::string_view, std::string_view,
                        std::string_view) override {
        return base::fail("no notification service");
    }
    void Quit() override {
        std::lock_guard l(m);
        ++quits;
    }
    // Empties the list as it reads it, so each check sees only the scripts since the previous
    // take().
    std::vector<std::string> take() {
        std::lock_guard l(m);
        return std::exchange(scripts, {});
    }
};

// The engine is given the TestHost, not the shell, so its service requests land in host, where
// tests can count them, while the shell's own output lands in window.
struct ShellFixture : ::testing::Test {
    desktop::testing::TempDir dir;
    desktop::testing::TestHost host;  // the engine's pipe and protection go through it
    FakeWindow window;
    std::unique_ptr<Shell> shell;
    std::unique_ptr<desktop::Engine> engine;

    void make(bool hidden) {
        desktop::ServicesConfig cfg;
        cfg.StateDir = dir.path;
        shell = std::make_unique<Shell>(cfg, hidden);
        // The fields are positional, in the order of EngineSetup: directory, host, routes, hidden,
        // override, licences, platform. The platform is fixed, so it does not vary with the
        // machine the test is built for.
        auto e = newEngine({dir.path, &host, "", hidden, "", "", "Linux"});
        ASSERT_TRUE(e) << e.error().message();
        engine = std::move(*e);
        shell->attach(engine.get(), &window);
    }
    void TearDown() override {
        // Must come before the members are destroyed, because running calls still use the engine
        // and the window and shutdown() waits for them. MenuActions has already called it once, so
        // a second call has to be harmless.
        if (shell) shell->shutdown();
    }
};

}  // namespace

TEST_F(ShellFixture, TrayImageFollowsTheTunnelOnce) {
    make(false);
    for (auto status :
         {"connecting", "connected", "connected", "connected", "disconnected", "disconnected"})
        shell->Emit("tunnel", std::string(R"({"status":")") + status + "\"}");
    // Only the first "connected" and the first "disconnected" after it change the image;
    // "connecting" and the repeats leave it alone.
    EXPECT_EQ(window.images, (std::vector<bool>{true, false}));
    EXPECT_EQ(window.take().size(), 6u);  // every push still reaches the page
}

TEST_F(ShellFixture, WindowEvents) {
    make(true);
    EXPECT_FALSE(shell->Visible());
    shell->handOver({{"-hidden"}, "t1"});  // a hidden second start shows nothing
    EXPECT_EQ(window.shown, 0);
    shell->handOver({{}, "t2"});
    EXPECT_EQ(window.activations, std::vector<std::string>{"t2"});
    EXPECT_TRUE(shell->Visible());
    shell->closed();
    EXPECT_FALSE(shell->Visible());
    shell->setVisible(false);  // no change, no event
    // The show gives the first event; closed() gives the other two.
    EXPECT_EQ(window.take(),
              (std::vector<std::string>{eventScript("visible", "true"),
                                        eventScript("visible", "false"), eventScript("tray", "")}));
    shell->answered("reconnect");
    shell->answered("evil");
    // One show came from the hand-over and two from the answers: an unknown action still opens the
    // window but sends no command. The second answer finds the window visible already, so
    // "visible" is emitted once.
    EXPECT_EQ(window.shown, 3);
    EXPECT_EQ(window.take(), (std::vector<std::string>{eventScript("visible", "true"),
                                                       eventScript("command", "\"reconnect\"")}));
    EXPECT_FALSE(shell->Notify("t", "b", "", ""));  // the platform's error comes back
}

TEST_F(ShellFixture, MenuActions) {
    make(false);
    desktop::Tray t;
    t.Open = "Open";
    t.Disconnect = "Disconnect";
    t.Hold = true;
    t.Settings = "Settings";
    t.Quit = "Quit";
    t.Tooltip = "OVRIN VPN: connected";
    shell->SetTray(t);
    EXPECT_EQ(window.tooltip, "OVRIN VPN: connected");
    // Open, separator, Disconnect, Settings, separator, Quit.
    EXPECT_EQ(window.items.size(), 6u);
    host.service = [](const ipc::Request& r) {
        ipc::State s;
        s.Status = r.Op == "stop" ? "disconnected" : "connected";
        return base::Result<ipc::State>(s);
    };
    shell->menu(Action::Disconnect);
    // The stop is sent away from the calling thread, so the test has to wait for it.
    ASSERT_TRUE(eventually([&] { return host.requestsOf("stop").size() == 1; }));
    auto stops = host.requestsOf("stop");
    // Hold comes from the tray set above, not from the menu action itself.
    EXPECT_TRUE(stops[0].Hold);
    shell->menu(Action::Settings);
    shell->menu(Action::Quit);
    EXPECT_EQ(window.quits, 1);
    auto s = window.take();
    EXPECT_NE(std::find(s.begin(), s.end(), eventScript("command", "\"disconnect\"")), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), eventScript("command", "\"settings\"")), s.end());
    // Quitting stops the tunnel without holding the block.
    shell->shutdown();
    stops = host.requestsOf("stop");
    // One stop from the menu entry and one from shutdown().
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_FALSE(stops[1].Hold);
}

TEST_F(ShellFixture, CallsAreAnsweredByTheEngine) {
    make(true);
    shell->call(R"({"id":1,"name":"info","args":"[]"})");
    shell->call(R"({"id":2,"name":"start","args":"[\"fra1\"]"})");
    shell->call(R"({"id":3,"name":"nothing","args":"{}"})");
    shell->call("not json");  // no id: nobody to answer
    std::vector<std::string> got;
    // Each call is answered on its own task, so replies come in any order and are gathered until
    // three are there. Sorting then orders them by id, as the scripts are alike up to that digit.
    for (int i = 0; i < 500 && got.size() < 3; ++i) {
        auto s = window.take();
        got.insert(got.end(), s.begin(), s.end());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(got.size(), 3u);
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got[0].starts_with("window.__ovrinHost.reply(1,true,")) << got[0];
    // The quotes are escaped because the result is JSON inside a string literal; the value comes
    // from make(true).
    EXPECT_NE(got[0].find(R"(\"hidden\":true)"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], replyScript(2, base::fail("request not allowed")));
    EXPECT_EQ(got[2], replyScript(3, base::fail("request not allowed")));
}
