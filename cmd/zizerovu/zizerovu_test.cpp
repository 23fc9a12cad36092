// The desktop program itself under Xvfb: a real window driven through WebKit's
// WebDriver against a service in a namespace and the development backend, the
// tray read and clicked over D-Bus, the single-instance hand-over, and the
// fatal starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>

#include "harness.hpp"

using namespace zizerovu::testing;
using ovrin::desktop::testing::DevBackend;

namespace {

const std::string kProgram = OVRIN_PROGRAM;

// Everything one program run lives in: a home, a display, a bus.
struct Desk : ::testing::Test {
    // Declared first and so destroyed last: the display and the bus, which log into this
    // directory, go before it.
    TempDir dir;
    Xvfb xvfb;
    Bus bus;
    std::map<std::string, std::string> env;

    void SetUp() override {
        ASSERT_TRUE(xvfb.start(dir.path / "xvfb.log")) << "Xvfb did not start";
        ASSERT_TRUE(bus.start(dir.path / "bus.log")) << "dbus-daemon did not start";
        fs::create_directories(dir.path / "rt");
        // The XDG rules want the runtime directory to be open to its owner alone.
        fs::permissions(dir.path / "rt", fs::perms::owner_all);
        // Empty XDG directories count as unset, so data and configuration fall back to places
        // under HOME. The empty WAYLAND_DISPLAY and the x11 backend keep GTK on this Xvfb. The
        // program and the service find each other through OVRIN_PIPE_PATH.
        env = {{"HOME", dir.path.string()},
               {"XDG_RUNTIME_DIR", (dir.path / "rt").string()},
               {"XDG_DATA_HOME", ""},
               {"XDG_CONFIG_HOME", ""},
               {"DISPLAY", xvfb.display},
               {"WAYLAND_DISPLAY", ""},
               {"GDK_BACKEND", "x11"},
               {"NO_AT_BRIDGE", "1"},
               {"DBUS_SESSION_BUS_ADDRESS", bus.address},
               {"OVRIN_PIPE_PATH", (dir.path / "svc" / "pipe").string()},
               {"LANG", "C.UTF-8"}};
    }
    fs::path log(const std::string& name) { return dir.path / (name + ".log"); }
    std::string text(const std::string& name) {
        std::ifstream f(log(name));
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The environment is handed over at the start, so a test changes env before calling this. Each
    // process needs its own name, since the name picks the log that text() reads back.
    void program(Proc& p, const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), kProgram);
        p.start(args, env, log(name));
    }
};

// Counts every connection made to it on loopback.
struct Sink {
    int fd = -1;
    int port = 0;
    std::atomic<int> hits{0};
    std::thread t;
    Sink() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The port stays 0, so the kernel picks a free one, and getsockname below reads which.
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        ::listen(fd, 16);
        // Started last, when the socket is already listening, so a connection made right after
        // construction is counted.
        t = std::thread([this] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                // This is how the thread ends: the destructor shuts the socket down and accept
                // fails.
                if (c < 0) return;
                ++hits;
                const char* ok =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                (void)!::write(c, ok, strlen(ok));
                ::close(c);
            }
        });
    }
    // On Linux the shutdown wakes a thread blocked in accept, which a close alone need not do;
    // without it the join could wait forever.
    ~Sink() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        t.join();
    }
};

// Binds to port 0 to have the kernel choose, then lets the port go. Nothing reserves the number
// afterwards, so it should be used straight away.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool root() {
    return ::geteuid() == 0;
}

}  // namespace

// One long session in which later steps build on earlier ones: the page keeps its handlers and the
// arrays hung on window, and the service started midway stays up.
TEST_F(Desk, DrivenThroughWebDriver) {
    if (!root()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(ovrin::desktop::testing::ensureDevBackendDeps());
    DevBackend backend;
    backend.tls = true;
    ASSERT_TRUE(backend.start()) << "the development backend did not start";
    // Both variables go in before the driver starts, because the program is launched through the
    // driver and is given no environment of its own here.
    env["SSL_CERT_FILE"] = (backend.data.path / "ca.pem").string();
    env["OVRIN_DEV_API"] = "localhost:" + std::to_string(backend.port);

    // On the bus before the program runs, so that it is there to receive the notification sent
    // further down.
    Notifications notifications;
    ASSERT_TRUE(notifications.start(bus.address));

    WebDriver wd;
    wd.port = freePort();
    Proc driver;
    driver.start({"WebKitWebDriver", "--port=" + std::to_string(wd.port)}, env, log("webdriver"));
    // The driver needs a moment to open its port, and a session asked for earlier would fail.
    ASSERT_TRUE(eventually([&] { return wd.send("GET", "/status").has_value(); }, 10s));
    ASSERT_TRUE(wd.open(kProgram, {"-automation"})) << text("webdriver");
    // The session may come before the start page has loaded.
    ASSERT_TRUE(eventually([&] {
        return wd.url() == "ovrin://app/" &&
               wd.async("arguments[0](typeof window.__ovrin)") == R"("object")";
    })) << wd.url();

    // A call from the page reaches the engine and its answer comes back.
    auto info = wd.async(
        "const done = arguments[0];"
        "window.__ovrin.call('info', '[]').then(done, e => done('error ' + e));");
    // The engine answers with JSON text and the driver encodes that string once more, hence the
    // escaped quotes. The next call parses the answer in the page, so its quotes are plain.
    EXPECT_NE(info.find(R"(\"version\":\"1.0.4\")"), std::string::npos) << info;
    // ... also when the engine goes on to the backend.
    auto api = wd.async(
        "const done = arguments[0];"
        "window.__ovrin.call('api', JSON.stringify([{method: 'GET', path: '/v1/api-hosts', "
        "auth: false}])).then(a => done(JSON.parse(a)), e => done('error ' + e));");
    EXPECT_NE(api.find(R"("status":200)"), std::string::npos) << api;
    // An engine error comes back as a rejected promise.
    auto refused = wd.async(
        "const done = arguments[0];"
        "window.__ovrin.call('start', '[\"fra1\"]').then(done, "
        "e => done('rejected ' + e.message));");
    // Success and failure both go to done, so a call that was wrongly accepted would show up as a
    // different text instead of a hang.
    EXPECT_EQ(refused, R"("rejected request not allowed")");

    // An engine event reaches the page: the service appears and the engine says so
    // (it pushes the tunnel's changes once the page has asked for it).
    wd.async(
        "const done = arguments[0]; window.__seen = [];"
        "window.__ovrin.on('tunnel', v => window.__seen.push(JSON.parse(v)));"
        "window.__ovrin.call('tunnel', '[]').then(done, done);");
    Proc service;
    // The service gets a network namespace of its own, which keeps its network changes off the
    // host. A socket bound to a file path can still be reached from outside that namespace.
    service.start({"unshare", "--net", OVRIN_SERVICE_BINARY, "run"}, env, log("service"));
    EXPECT_TRUE(eventually([&] {
        return wd.async("arguments[0](window.__seen.some(t => t.service === true))") == "true";
    })) << text("service");

    // A notification with its action; the user's click comes back as a command.
    auto notified = wd.async(
        "const done = arguments[0]; window.__commands = [];"
        "window.__ovrin.on('command', v => window.__commands.push(v));"
        "window.__ovrin.call('notify', JSON.stringify(['Reconnect?', "
        "'The network changed.', 'reconnect', 'Reconnect'])).then(done, done);");
    // The call returns the JSON text null, which arrives as a quoted string after the second
    // encoding.
    EXPECT_EQ(notified, R"("null")");
    auto notes = notifications.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].summary, "Reconnect?");
    EXPECT_EQ(notes[0].body, "The network changed.");
    // The list alternates keys and labels. The page passed only the "reconnect" pair; the program
    // put "default" in front, the key used for a click on the notification itself.
    EXPECT_EQ(notes[0].actions,
              (std::vector<std::string>{"default", "Open", "reconnect", "Reconnect"}));
    notifications.invoke(notes[0].id, "reconnect");
    EXPECT_TRUE(eventually([&] {
        // The handler stored the raw JSON text, so the command keeps its own quotes inside the
        // array. The exact match also rules out a second delivery.
        return wd.async("arguments[0](window.__commands)") == R"(["\"reconnect\""])";
    })) << wd.async("arguments[0](window.__commands)");

    auto png = wd.screenshot();
    ASSERT_GT(png.size(), 1000u);
    // A PNG file begins with one non-text byte followed by these three letters.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    fs::create_directories(OVRIN_ARTEFACTS);
    std::ofstream(fs::path(OVRIN_ARTEFACTS) / "window.png", std::ios::binary) << png;

    // About lists what the build linked and bundled, with the direct routes'
    // attribution, and credits nothing we do not ship.
    auto about = wd.async(
        "const done = arguments[0];"
        "window.dispatchEvent(new KeyboardEvent('keydown', {key: ',', ctrlKey: true}));"
        "const wait = (f) => new Promise(r => { const t = setInterval(() => { const v = f();"
        "  if (v) { clearInterval(t); r(v); } }, 50); });"
        "(async () => {"
        "  (await wait(() => document.getElementById('nav-about'))).click();"
        "  const list = await wait(() => { const d = document.querySelectorAll('details');"
        "    return d.length > 10 ? d : null; });"
        "  for (const d of list) if (/^(Direct routes|openssl)/.test(d.querySelector('summary')"
        "    .textContent)) d.open = true;"
        "  [...list].find(d => /^Direct routes/.test(d.textContent)).scrollIntoView();"
        "  done({names: [...list].map(d => d.querySelector('summary').textContent),"
        "        page: document.querySelector('.settings-body').innerText});"
        "})();");
    // The trailing spaces make a name match whole, with something following it, and not as the
    // start of a longer name. The attribution is found only because the script opened its entry
    // first: innerText leaves out what is not displayed.
    for (auto want : {"openssl ", "webkit2gtk ", "nghttp2 ", "boost1.81 ", "preact ",
                      "@fontsource/ibm-plex-sans ", "circle-flags ", "Direct routes data",
                      "Number Resource Organization, nro.net, licensed under CC BY 4.0"})
        EXPECT_NE(about.find(want), std::string::npos) << want << " in " << about.substr(0, 2000);
    for (auto never : {"WireGuard implementation", "googletest", "vite "})
        EXPECT_EQ(about.find(never), std::string::npos) << never;
    png = wd.screenshot();
    std::ofstream(fs::path(OVRIN_ARTEFACTS) / "about-licences.png", std::ios::binary) << png;

    // The page reaches nothing outside its own origin.
    Sink sink;
    std::string url = "http://127.0.0.1:" + std::to_string(sink.port) + "/";
    // Tries five ways out. The iframe reports no outcome of its own, so the script waits another
    // 500 ms before answering, which gives a frame request time to reach the sink.
    auto tries =
        wd.async("const done = arguments[0]; const url = '" + url +
                 "'; const out = {};"
                 "(async () => {"
                 "  try { await fetch(url + 'f'); out.fetch = 'loaded'; } catch (e) { out.fetch = "
                 "'refused'; }"
                 "  out.image = await new Promise(r => { const i = new Image(); i.onload = () => "
                 "    r('loaded'); i.onerror = () => r('refused'); i.src = url + 'i.png'; });"
                 "  const f = document.createElement('iframe'); f.src = url + 'frame'; "
                 "document.body.append(f);"
                 "  out.popup = window.open(url + 'popup') ? 'opened' : 'refused';"
                 "  const s = document.createElement('script'); s.src = url + 's.js';"
                 "  out.script = await new Promise(r => { s.onload = () => r('loaded'); "
                 "    s.onerror = () => r('refused'); document.head.append(s); });"
                 "  setTimeout(() => done(out), 500);"
                 "})();");
    for (auto what : {"fetch", "image", "popup", "script"})
        EXPECT_NE(tries.find("\"" + std::string(what) + "\":\"refused\""), std::string::npos)
            << what << " " << tries;
    // The timer is set before the navigation, so the script still answers from a page that stayed.
    // Had the page left, there would be no such answer.
    wd.async(
        "const done = arguments[0]; setTimeout(() => done(true), 100);"
        "window.location.href = '" +
        url + "away';");
    // Gives a navigation that was let through time to change the address or reach the sink.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wd.url(), "ovrin://app/");
    // The decisive check: a fetch without CORS headers or an image that is not one also ends as
    // "refused" after its request went out. Only the count shows that nothing was sent.
    EXPECT_EQ(sink.hits, 0);
}

TEST_F(Desk, WindowTrayAndSecondStart) {
    if (!root()) GTEST_SKIP() << "needs root and network namespaces";
    // The watcher has to own its place on the bus before the program looks for somewhere to
    // register its tray icon.
    Watcher watcher;
    ASSERT_TRUE(watcher.start(bus.address));
    FakeService svc;
    ASSERT_TRUE(svc.start(env["OVRIN_PIPE_PATH"]));
    ovrin::ipc::State off;
    off.Status = "disconnected";
    off.Run = "run-1";
    svc.set(off);

    Proc first;
    program(first, "first", {"-hidden"});
    ASSERT_TRUE(eventually([&] { return watcher.registered(); })) << text("first");
    // A separate wait, because the icon may be registered before the program has heard the first
    // state from the service.
    ASSERT_TRUE(eventually([&] { return watcher.property("IconName") == "tray-off"; }));
    X x(xvfb.display);
    ASSERT_TRUE(x.ok());
    EXPECT_FALSE(x.viewable());  // started hidden: no window

    // A hidden second start does nothing visible; a plain one shows the first window.
    Proc second;
    program(second, "second", {"-hidden"});
    // The second process ends by itself with 0, since the first one already runs with the same
    // home and bus.
    EXPECT_EQ(second.wait(10s), 0) << text("second");
    // That nothing happens cannot be polled for, so a wrongly shown window gets 300 ms to appear
    // before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(x.viewable());
    Proc third;
    program(third, "third", {});
    EXPECT_EQ(third.wait(10s), 0) << text("third");
    EXPECT_TRUE(eventually([&] { return x.viewable(); }));

    // Closing the window leaves the program in the tray.
    ASSERT_TRUE(x.close());
    EXPECT_TRUE(eventually([&] { return !x.viewable(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(first.alive());

    // The icon follows the tunnel.
    ovrin::ipc::State on = off;
    // The copy keeps Run at "run-1", so the program sees the same service run change its status
    // and not a restarted service.
    on.Status = "connected";
    on.LocationID = "fra1";
    on.Kind = "normal";
    on.Protocol = "wireguard";
    svc.set(on);
    EXPECT_TRUE(eventually([&] { return watcher.property("IconName") == "tray-on"; }));

    // "Quit" from the tray menu stops the tunnel and ends the program.
    ASSERT_TRUE(eventually([&] { return watcher.clickLast(); }));
    EXPECT_EQ(first.wait(15s), 0) << text("first");
    auto stops = svc.stops();
    ASSERT_FALSE(stops.empty());
    EXPECT_FALSE(stops.back());  // quitting does not hold the block

    // The session ending quits the same way.
    size_t asked = svc.ops().size();
    Proc again;
    program(again, "again", {"-hidden"});
    ASSERT_TRUE(eventually([&] { return svc.ops().size() > asked; }));  // its engine runs
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait(15s), 0) << text("again");
    // Compared with the list read after the first program ended: this exit must add exactly one
    // stop, neither none nor two.
    EXPECT_EQ(svc.stops().size(), stops.size() + 1);
}

TEST_F(Desk, FatalStarts) {
    // No display at all.
    auto saved = env;
    // WAYLAND_DISPLAY is already empty, so this removes the only display left. Each case starts
    // again from the saved environment, which keeps it to a single fault.
    env["DISPLAY"] = "";
    Proc headless;
    program(headless, "headless", {});
    EXPECT_EQ(headless.wait(20s), 1);
    // The log is read after the process has ended, so the message is complete.
    EXPECT_NE(text("headless").find("OVRIN VPN: cannot open a window: no display"),
              std::string::npos)
        << text("headless");

    // A start page that is not there.
    env = saved;
    env["OVRIN_START_PATH"] = "/missing.html";
    Proc broken;
    program(broken, "broken", {"-automation"});
    EXPECT_EQ(broken.wait(30s), 1);
    EXPECT_NE(
        text("broken").find("OVRIN VPN: the interface did not load (ovrin://app/missing.html)"),
        std::string::npos)
        << text("broken");

    // No home to keep the state in.
    env = saved;
    // The XDG directories are empty as well, so without HOME there is nothing left to derive a
    // data folder from.
    env["HOME"] = "";
    Proc homeless;
    program(homeless, "homeless", {});
    EXPECT_EQ(homeless.wait(20s), 1);
    EXPECT_NE(text("homeless").find("no folder for the program's data"), std::string::npos)
        << text("homeless");
}
