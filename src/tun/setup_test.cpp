// The adapter set-up over a recording system: what each record asks of each
// family, the retries while the adapter is still appearing, IPv6 turned off
// by the system, and the leak list's checks.
#include "tun/setup.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ovrin::tun {
namespace {

using base::Addr;
using base::Prefix;

// An empty list gives an empty string, so a call without entries is recorded with a trailing
// space, as in "dns6 ".
std::string list(const std::vector<Prefix>& v) {
    std::string s;
    for (const auto& p : v) s += (s.empty() ? "" : ",") + p.toString();
    return s;
}
std::string list(const std::vector<Addr>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : ",") + a.toString();
    return s;
}

// Records every call as one line; a call named in `fail` fails with the
// given system error that many times.
struct Recorder final : AdapterSystem {
    struct Fault {
        int code;
        // Counts down to 0 with each failure. The tests use 1000 for a step that keeps failing,
        // far more than the fifteen retries can use up.
        int times;
    };
    std::vector<std::string> calls;
    // Keyed by step and family without the arguments, as "routes4", so a fault applies whatever
    // list the call brings.
    std::map<std::string, Fault> fail;
    std::map<int, IpInterface> written;
    int slept = 0;

    // The line is recorded before the fault is looked up, so failed calls appear in `calls` too.
    // With {kNotFound, 2} the first two calls of that name fail and the third succeeds.
    base::Status step(const std::string& name, const std::string& line) {
        calls.push_back(line);
        auto it = fail.find(name);
        if (it == fail.end() || it->second.times == 0) return {};
        --it->second.times;
        return base::failOs(name, it->second.code);
    }
    base::Status setRoutes(int f, const std::vector<Prefix>& r) override {
        return step("routes" + std::to_string(f), "routes" + std::to_string(f) + " " + list(r));
    }
    base::Status setAddresses(int f, const std::vector<Prefix>& a) override {
        return step("ips" + std::to_string(f), "ips" + std::to_string(f) + " " + list(a));
    }
    base::Result<IpInterface> getInterface(int f) override {
        if (auto st = step("get" + std::to_string(f), "get" + std::to_string(f)); !st)
            return std::unexpected(st.error());
        IpInterface s;
        // The values the system is taken to have before the set-up. They differ from the tunnel's
        // MTU of 1420, so `written` shows whether the plan's value reached the adapter.
        s.mtu = 1500;
        s.metric = 25;
        return s;
    }
    base::Status setInterface(int f, const IpInterface& s) override {
        // Kept even when the step below is told to fail: `written` holds what was asked for, not
        // what was accepted.
        written[f] = s;
        return step("set" + std::to_string(f), "set" + std::to_string(f));
    }
    base::Status setDNS(int f, const std::vector<Addr>& d) override {
        return step("dns" + std::to_string(f), "dns" + std::to_string(f) + " " + list(d));
    }
    void sleep(std::chrono::milliseconds d) override {
        // Waiting is only counted, so the test of fifteen retries takes no real time, while the
        // one-second interval is still checked.
        EXPECT_EQ(d, std::chrono::seconds(1));
        ++slept;
    }
};

// The log lines of one test.
struct Logged {
    std::vector<std::string> lines;
    Logged() {
        // The callback holds `this`, so the object must stay in place while it is set, and the
        // destructor has to take it out before `lines` goes. The log has one callback, so use one
        // Logged at a time.
        setLog([this](Severity, const std::string& t) { lines.push_back(t); });
    }
    ~Logged() { setLog(nullptr); }
    // Counts lines, not occurrences: a line holding the part twice adds one.
    size_t count(const std::string& part) const {
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
};

// The record the engines give a tunnel: one address per family, a DNS
// server, the four half routes and the server as /32 (here twice, once
// unmasked).
Config tunnel() {
    Config c;
    c.Name = "OVRIN VPN";
    c.MTU = 1420;
    c.Gateway = {"10.64.0.2/30", "fd00:64::2/128"};
    c.DNS = {"10.64.0.1"};
    c.AutoSystemRoutingTable = {"0.0.0.0/1", "128.0.0.0/1",  "::/1",
                                "8000::/1",  "10.64.0.1/32", "0.0.0.1/1"};
    return c;
}

TEST(AdapterSetup, EachFamilyInOrderWithRoutesAddressesSettingsAndDns) {
    struct Case {
        const char* name;
        Config config;
        std::vector<std::string> calls;
    };
    Config bare;  // no addresses, routes or DNS: only the interface settings
    Config v4only = tunnel();
    v4only.Gateway = {"10.64.0.2/30"};
    v4only.AutoSystemRoutingTable = {"0.0.0.0/0"};
    Case cases[] = {
        {"tunnel",
         tunnel(),
         {"routes4 0.0.0.0/1,128.0.0.0/1,10.64.0.1/32", "ips4 10.64.0.2/30", "get4", "set4",
          "dns4 10.64.0.1", "routes6 ::/1,8000::/1", "ips6 fd00:64::2/128", "get6", "set6",
          "dns6 "}},
        {"bare", bare, {"get4", "set4", "dns4 ", "get6", "set6", "dns6 "}},
        {"ipv4 only",
         v4only,
         {"routes4 0.0.0.0/0", "ips4 10.64.0.2/30", "get4", "set4", "dns4 10.64.0.1", "get6",
          "set6", "dns6 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = planFor(c.config);
        ASSERT_TRUE(plan) << plan.error().message();
        Recorder r;
        ASSERT_TRUE(configureAdapter(r, *plan, false));
        // Comparing the whole vector checks the order as well, and that no further call was made.
        EXPECT_EQ(r.calls, c.calls);
        EXPECT_EQ(r.slept, 0);
    }
}

TEST(AdapterSetup, InterfaceSettingsFollowWhatTheFamilyCarries) {
    auto plan = planFor(tunnel()).value();
    IpInterface sys;
    sys.mtu = 1500;
    sys.metric = 25;
    // Starts as a copy of the system's settings, so a field not named below, such as forwarding or
    // weakHostSend, has to come through unchanged.
    IpInterface routed = sys;
    routed.routerDiscovery = false;
    routed.dadTransmits = 0;
    routed.managedAddressConfiguration = false;
    routed.otherStatefulConfiguration = false;
    routed.mtu = 1420;
    // A family with routes gets a fixed metric of 0 in place of the system's automatic one. Both
    // fields matter, as the next case keeps 25 together with the automatic flag.
    routed.automaticMetric = false;
    routed.metric = 0;
    EXPECT_EQ(configured(sys, plan, 4), routed);
    EXPECT_EQ(configured(sys, plan, 6), routed);

    // An address but no route: the MTU, but the metric stays automatic.
    Config c = tunnel();
    c.AutoSystemRoutingTable = {};
    IpInterface addressed = routed;
    addressed.automaticMetric = true;
    addressed.metric = 25;
    EXPECT_EQ(configured(sys, planFor(c).value(), 6), addressed);

    // Neither: the system's MTU and metric.
    IpInterface untouched = addressed;
    // Only the MTU goes back to 1500. Router discovery, duplicate address detection and the two
    // address configuration flags are still expected off, even for a family that carries nothing.
    untouched.mtu = 1500;
    EXPECT_EQ(configured(sys, planFor(Config{}).value(), 4), untouched);
    EXPECT_EQ(planFor(Config{}).value().mtu, 1500u);
}

TEST(AdapterSetup, AnAdapterNotThereYetIsTriedAgainEverySecond) {
    Logged log;
    auto plan = planFor(tunnel()).value();
    Recorder r;
    // Two failures in IPv4 and one in IPv6 make three waits. The last is logged as 3/15, not as a
    // second 1/15, so both families draw on one count of retries.
    r.fail["routes4"] = {kNotFound, 2};
    r.fail["dns6"] = {kNotFound, 1};
    ASSERT_TRUE(configureAdapter(r, plan, false));
    EXPECT_EQ(r.slept, 3);
    EXPECT_EQ(log.count("Interface configuration failed, retrying attempt 1/15"), 1u);
    EXPECT_EQ(log.count("retrying attempt 2/15"), 1u);
    EXPECT_EQ(log.count("retrying attempt 3/15"), 1u);
    EXPECT_EQ(r.written.at(4).mtu, 1420u);

    // Never there: the system's own error after the fifteenth retry.
    Recorder never;
    never.fail["ips6"] = {kNotFound, 1000};
    auto st = configureAdapter(never, plan, false);
    ASSERT_FALSE(st);
    // One wait goes before each retry: the first try and fifteen retries make sixteen tries, but
    // fifteen waits.
    EXPECT_EQ(never.slept, 15);
    EXPECT_EQ(st.error().osError(), kNotFound);
    // When the retries run out the error comes back without the "unable to ..." text that the next
    // test expects for errors that end the set-up at once.
    EXPECT_EQ(st.error().message().find("unable to"), std::string::npos) << st.error().message();
}

TEST(AdapterSetup, OtherErrorsAndAFailingReadEndTheSetUpAtOnce) {
    auto plan = planFor(tunnel()).value();
    struct Case {
        const char* step;
        int code;
        const char* text;
    };
    // get4 fails with kNotFound, the code that is retried for routes, addresses and DNS above.
    // From the read it ends the set-up like the others.
    Case cases[] = {
        {"routes4", 87, "unable to set routes"},
        {"ips4", 5, "unable to set ips"},
        {"get4", kNotFound, "unable to get the interface"},
        {"set6", 87, "unable to set metric and MTU"},
        {"dns4", 5, "unable to set DNS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Recorder r;
        r.fail[c.step] = {c.code, 1000};
        auto st = configureAdapter(r, plan, false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.text);
        // The wrapped error must still give the system's code, not just the text of the step.
        EXPECT_EQ(st.error().osError(), c.code);
        EXPECT_EQ(r.slept, 0);
    }
}

TEST(AdapterSetup, WithIPv6TurnedOffItsFailuresAreLoggedAndSkipped) {
    Logged log;
    auto plan = planFor(tunnel()).value();
    Recorder r;
    // Code 87 ends the set-up at once when IPv6 is on, as the test above shows for routes4 and
    // set6. Here the last argument is true, so the result is a success and one log line.
    r.fail["routes6"] = {87, 1000};
    ASSERT_TRUE(configureAdapter(r, plan, true));
    EXPECT_EQ(r.calls.back(), "routes6 ::/1,8000::/1") << "the rest of IPv6 is left alone";
    EXPECT_EQ(log.count("[tun] ignored, as DisabledComponents turns IPv6 off"), 1u);
    EXPECT_EQ(r.slept, 0);

    // A missing IPv6 adapter is not waited for either.
    Recorder missing;
    missing.fail["get6"] = {kNotFound, 1000};
    EXPECT_TRUE(configureAdapter(missing, plan, true));
    EXPECT_EQ(missing.slept, 0);
}

TEST(AdapterSetup, InvalidEntriesAreRefusedBeforeAnyCall) {
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type. The entries are an address without a prefix length, a host name as DNS
    // server and an IPv4 prefix longer than 32.
    for (auto edit :
         {+[](Config& c) { c.Gateway = {"10.0.0.1"}; }, +[](Config& c) { c.DNS = {"dns.example"}; },
          +[](Config& c) { c.AutoSystemRoutingTable = {"0.0.0.0/33"}; }}) {
        Config c = tunnel();
        edit(c);
        EXPECT_FALSE(planFor(c));
    }
}

TEST(AdapterSetup, OnlyServersTheOtherAdaptersLackAreWithheld) {
    auto a = [](const char* s) { return Addr::parse(s).value(); };
    EXPECT_EQ(list(tunOnlyDNS({a("10.64.0.1"), a("192.168.1.1"), a("1.1.1.1")},
                              {a("::ffff:192.168.1.1"), a("fe80::1")})),
              "10.64.0.1,1.1.1.1");
    EXPECT_TRUE(tunOnlyDNS({}, {a("192.168.1.1")}).empty());
}

TEST(AdapterSetup, LeakPlanPerEntriesRoutesAndSystem) {
    Logged log;
    Config c = tunnel();
    c.AutoSystemWfpBlockLeak = {"dns", "misconfigtun"};
    auto plan = planFor(c).value();
    auto has = [](const LeakPlan& p, const std::string& name) {
        return std::any_of(p.filters.begin(), p.filters.end(),
                           [&](const leak& l) { return l.name == name; });
    };

    // The DNS Client service of Windows 10 queries port 53 only.
    auto old = leakPlan(c, plan, false, 19045).value();
    EXPECT_FALSE(has(old, "windnsclient"));
    EXPECT_EQ(log.count("[tun] windnsclient skipped"), 1u);
    auto eleven = leakPlan(c, plan, false, 22631).value();
    EXPECT_TRUE(has(eleven, "windnsclient"));
    EXPECT_NE(eleven.text.find("windnsclient"), std::string::npos);
    // Still 1 after the second plan: build 22631 adds no such line.
    EXPECT_EQ(log.count("[tun] windnsclient skipped"), 1u);
    // Both families carried: nothing is misconfigured.
    EXPECT_FALSE(has(eleven, "misconfigtun"));

    // IPv6 routed but turned off by the system: all IPv6 outside is blocked.
    auto off = leakPlan(c, plan, true, 22631).value();
    auto mis = std::find_if(off.filters.begin(), off.filters.end(),
                            [](const leak& l) { return l.name == "misconfigtun"; });
    ASSERT_NE(mis, off.filters.end());
    // Stops the test here if the filter has no prefix, as the next line reads through it.
    ASSERT_TRUE(mis->prefix);
    EXPECT_EQ(mis->prefix->toString(), "::/0");

    // DNS entries need the adapter's own DNS servers.
    Config nodns = c;
    // The routes and the "dns" entry are still there, so the missing servers alone cause the
    // refusal.
    nodns.DNS = {};
    auto refused = leakPlan(nodns, planFor(nodns).value(), false, 22631);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "keeping the system's DNS inside the TUN needs dns to be set");
    // Without routes nothing is checked (and nothing will be installed).
    nodns.AutoSystemRoutingTable = {};
    EXPECT_TRUE(leakPlan(nodns, planFor(nodns).value(), false, 22631));

    Config bad = c;
    bad.AutoSystemWfpBlockLeak = {"sometimes"};
    auto unknown = leakPlan(bad, plan, false, 22631);
    ASSERT_FALSE(unknown);
    // rfind with position 0 tests for a prefix; what follows the colon is left open.
    EXPECT_EQ(unknown.error().message().rfind("unknown autoSystemWfpBlockLeak value: ", 0), 0u);
}

TEST(AdapterSetup, DnsServersOutsideTheAdaptersRoutesAreStranded) {
    Config c;
    c.Gateway = {"10.64.0.2/30"};
    c.DNS = {"10.64.0.1", "9.9.9.9", "127.0.0.1", "2001:db8::53"};
    c.AutoSystemRoutingTable = {"1.0.0.0/8"};
    c.AutoSystemWfpBlockLeak = {"dns"};
    auto plan = planFor(c).value();
    auto leaks = leakPlan(c, plan, false, 22631).value();
    // 10.64.0.1 is in the gateway's network, 127.0.0.1 is loopback.
    EXPECT_EQ(list(strandedDNS(plan, leaks.filters)), "9.9.9.9,2001:db8::53");
    // With only tcp/443 kept inside the tunnel, DNS queries to the same servers are not blocked,
    // so none is stranded.
    c.AutoSystemWfpBlockLeak = {"tcp/443"};
    auto https = leakPlan(c, plan, false, 22631).value();
    EXPECT_TRUE(strandedDNS(plan, https.filters).empty());
}

}  // namespace
}  // namespace ovrin::tun
