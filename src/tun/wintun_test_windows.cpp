// The Windows adapter over a recorded fake of the Wintun function table and
// of its system calls: the calls it makes and in which order, the session
// ring (empty, full, a reader woken by the driver or by Close) and the
// set-up's use of the system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "routing/routing.hpp"
#include "tun/wintun_windows.hpp"

namespace ovrin::tun {
namespace {

using namespace std::chrono_literals;

// One fake driver at a time; the table's functions reach it through this.
struct FakeDriver {
    // Taken by the ring functions and by call(). The test bodies read tx and handedOut and set
    // txRoom without it, which holds only because no reader thread of theirs is running at those
    // points.
    std::mutex mu;
    std::vector<std::string> calls;
    bool adapterExists = false;
    bool sessionFails = false;
    std::wstring createdName, createdType;
    GUID createdGuid{};
    DWORD capacity = 0;
    // An auto-reset event, unsignalled at first: a wait that succeeds clears it again. A signal
    // set while nobody waits stays pending, so a reader can wake to an empty ring and has to look
    // at the ring again before it trusts the wake-up.
    HANDLE readWait = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::deque<std::vector<BYTE>> rx;  // the driver's packets for us
    // Buffers given out by ReceivePacket and not yet released. Empty means that each packet taken
    // from the ring went back to it.
    std::vector<BYTE*> handedOut;
    // Falls by one with each allocation and is never raised by a send, so a test sets the exact
    // number of packets that will still fit.
    size_t txRoom = 1000;  // packets the send ring still takes
    std::vector<std::vector<BYTE>> tx;
    // The one send buffer, reused by each allocation. The fake thus expects a packet to be sent
    // before the next is allocated.
    std::vector<BYTE> allocated;

    ~FakeDriver() { CloseHandle(readWait); }
    // Takes mu itself and the mutex is not recursive, so a caller must not already hold it. The
    // ring functions, which do hold it, record nothing here.
    void call(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    void deliver(std::vector<BYTE> p) {
        {
            // The packet is queued before the event is set, so a woken reader finds it. The inner
            // scope drops the lock first, so that reader does not run straight into a held mutex.
            std::lock_guard lk(mu);
            rx.push_back(std::move(p));
        }
        SetEvent(readWait);
    }
};
// Set in the fixture's SetUp and nulled in its TearDown. An adapter local to a test body is
// destroyed before TearDown, so the calls it makes while going away still find a driver.
FakeDriver* gDriver = nullptr;
// Only the addresses are used, as two distinct non-null handles. The values are never read.
int gAdapter, gSession;

WintunApi fakeApi() {
    WintunApi a;
    a.CreateAdapter = [](const wchar_t* name, const wchar_t* type,
                         const GUID* guid) -> WintunAdapter {
        gDriver->call("create");
        gDriver->createdName = name;
        gDriver->createdType = type;
        gDriver->createdGuid = *guid;
        return &gAdapter;
    };
    a.OpenAdapter = [](const wchar_t*) -> WintunAdapter {
        gDriver->call("open");
        // Without adapterExists the open fails with a last error of "not found", which is what
        // sends the code under test on to CreateAdapter.
        if (gDriver->adapterExists) return &gAdapter;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    };
    a.CloseAdapter = [](WintunAdapter) { gDriver->call("close adapter"); };
    a.GetAdapterLUID = [](WintunAdapter, uint64_t* luid) {
        // The value set here, 0x1234, is 4660 in decimal, so it comes back in the call list as
        // "attach 4660" once the adapter passes it to the system.
        gDriver->call("luid");
        *luid = 0x1234;
    };
    // Not recorded, unlike its neighbours, so the expected call lists hold whenever the version is
    // asked for.
    a.GetRunningDriverVersion = []() -> DWORD { return 0x0000000e; };
    a.StartSession = [](WintunAdapter, DWORD capacity) -> WintunSession {
        gDriver->call("start session");
        // Stored before the failure check, so the requested capacity is known for a refused
        // session too.
        gDriver->capacity = capacity;
        if (gDriver->sessionFails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return &gSession;
    };
    a.EndSession = [](WintunSession) { gDriver->call("end session"); };
    a.GetReadWaitEvent = [](WintunSession) -> HANDLE {
        gDriver->call("read event");
        return gDriver->readWait;
    };
    a.ReceivePacket = [](WintunSession, DWORD* size) -> BYTE* {
        std::lock_guard lk(gDriver->mu);
        // An empty ring is reported as a null packet with ERROR_NO_MORE_ITEMS, the signal for the
        // reader to wait on the event instead of failing.
        if (gDriver->rx.empty()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return nullptr;
        }
        // Each packet gets its own heap buffer, so its address identifies it when it is released
        // and a second release of the same packet is noticed.
        auto* p = new BYTE[gDriver->rx.front().size()];
        std::memcpy(p, gDriver->rx.front().data(), gDriver->rx.front().size());
        *size = DWORD(gDriver->rx.front().size());
        gDriver->rx.pop_front();
        gDriver->handedOut.push_back(p);
        return p;
    };
    a.ReleaseReceivePacket = [](WintunSession, const BYTE* p) {
        std::lock_guard lk(gDriver->mu);
        auto& h = gDriver->handedOut;
        auto it = std::find(h.begin(), h.end(), p);
        // A fatal assertion returns from the lambda, so an unknown pointer is reported and the
        // delete and erase below are not reached with an end iterator.
        ASSERT_NE(it, h.end()) << "released a packet the ring never gave";
        delete[] * it;
        h.erase(it);
    };
    a.AllocateSendPacket = [](WintunSession, DWORD size) -> BYTE* {
        std::lock_guard lk(gDriver->mu);
        if (gDriver->txRoom == 0) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return nullptr;
        }
        --gDriver->txRoom;
        gDriver->allocated.assign(size, 0);
        return gDriver->allocated.data();
    };
    a.SendPacket = [](WintunSession, const BYTE* p) {
        std::lock_guard lk(gDriver->mu);
        // The pointer sent must be the one last allocated. The bytes are copied into tx only now,
        // so what was written between allocation and send is what the tests see.
        EXPECT_EQ(p, gDriver->allocated.data());
        gDriver->tx.push_back(gDriver->allocated);
    };
    return a;
}

// The adapter's system calls, recorded into the driver's list.
struct FakeSystem final : TunSystem {
    // What otherDNS() reports. A test fills it through the pointer from open(), after the adapter
    // is created and before Start reads it.
    std::vector<base::Addr> others;
    bool blockFails = false;
    std::string blocked;
    void attach(uint64_t luid) override { gDriver->call("attach " + std::to_string(luid)); }
    base::Result<uint32_t> index() override { return 42u; }
    std::string alias() override { return "OVRIN VPN"; }
    base::Status setRoutes(int f, const std::vector<base::Prefix>&) override {
        // The address family is part of the recorded name, so one list shows both the order of the
        // steps and which family each was for, as in "routes4" or "dns6".
        gDriver->call("routes" + std::to_string(f));
        return {};
    }
    base::Status setAddresses(int f, const std::vector<base::Prefix>&) override {
        gDriver->call("ips" + std::to_string(f));
        return {};
    }
    base::Result<IpInterface> getInterface(int) override { return IpInterface{}; }
    base::Status setInterface(int f, const IpInterface&) override {
        gDriver->call("settings" + std::to_string(f));
        return {};
    }
    base::Status setDNS(int f, const std::vector<base::Addr>&) override {
        gDriver->call("dns" + std::to_string(f));
        return {};
    }
    // Returns at once, so a wait between attempts costs the tests no time.
    void sleep(std::chrono::milliseconds) override {}
    bool ipv6Off() override { return false; }
    uint32_t build() override { return 22631; }
    base::Result<std::vector<base::Addr>> otherDNS() override { return others; }
    base::Status disableRegistration(const std::vector<base::Addr>&) override {
        gDriver->call("no registration");
        return {};
    }
    base::Result<std::unique_ptr<firewall::Installed>> block(const leakFilters& f) override {
        gDriver->call("block");
        // The filters are kept as text before the refusal is decided, so a test can look at them
        // whether or not the block succeeds.
        blocked = String(f);
        if (blockFails) return base::fail("no filtering engine");
        return std::make_unique<firewall::Installed>();
    }
    base::Status flushDNS() override {
        gDriver->call("flush");
        return {};
    }
    void clear(int f) override { gDriver->call("clear" + std::to_string(f)); }
    base::Result<std::unique_ptr<routing::Watch>> watch(std::function<void()> f) override {
        gDriver->call("watch");
        // Kept so that a test can play a change notification by calling it. The returned Watch is
        // not linked to it, so dropping the watch does not clear it, and a test must call it only
        // while the adapter is open.
        onChange = std::move(f);
        return std::make_unique<routing::Watch>();
    }
    // The physical interface's settings, as the outbound guard sees them.
    std::map<int, IpInterface> physical;
    // A family the test never set gets a default entry through the map's operator[], so this never
    // fails.
    base::Result<IpInterface> interfaceOf(uint32_t, int f) override { return physical[f]; }
    base::Status setInterfaceOf(uint32_t index, int f, const IpInterface& s) override {
        gDriver->call("physical" + std::to_string(f) + (s.weakHostSend ? " weak" : " strong") +
                      " " + std::to_string(index));
        // Stored as well as recorded, so a later interfaceOf() sees the change. That is how the
        // guard can find the interface already guarded, and how a test can check the restored
        // value. The index goes into the record only; it does not select an entry.
        physical[f] = s;
        return {};
    }
    std::function<void()> onChange;
};

// Gives each test a new driver and function table, with no calls recorded and no adapter existing,
// so the exact call lists compared below do not depend on the order of the tests.
class WintunAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override { gDriver = &driver; }
    void TearDown() override { gDriver = nullptr; }

    std::unique_ptr<Tun> open(const Config& c, FakeSystem** sys = nullptr) {
        auto s = std::make_unique<FakeSystem>();
        // The raw pointer is taken before ownership moves to the adapter. It lets a test change
        // the system's answers after creation, and must not be used once the adapter is gone.
        if (sys) *sys = s.get();
        auto t = newWindowsTun(c, api, std::move(s));
        // A failure is recorded here and null returned, so callers still assert on the result. A
        // test that expects creation to fail calls newWindowsTun directly.
        EXPECT_TRUE(t) << t.error().message();
        return t ? std::move(*t) : nullptr;
    }
    std::vector<std::string> calls() {
        // Copies the list under the lock, so it can be compared while another thread may still be
        // recording.
        std::lock_guard lk(driver.mu);
        return driver.calls;
    }

    FakeDriver driver;
    WintunApi api = fakeApi();
};

Config named() {
    Config c;
    c.Name = "OVRIN VPN";
    c.Desc = "OVRIN VPN";
    c.MTU = 1420;
    return c;
}

TEST_F(WintunAdapterTest, CreatesTheAdapterOfTheNameWhenNoneOpensAndStartsItsRing) {
    auto t = open(named());
    ASSERT_TRUE(t);
    // Opening is tried first and creation only follows its failure. The LUID is asked for after
    // the session is up, and the system attached last.
    EXPECT_EQ(calls(), (std::vector<std::string>{"open", "create", "start session", "read event",
                                                 "luid", "attach 4660"}));
    EXPECT_EQ(driver.createdName, L"OVRIN VPN");
    EXPECT_EQ(driver.createdType, L"OVRIN VPN");
    EXPECT_EQ(driver.capacity, 0x800000u);
    // MD5("OVRIN VPN") = 0874b39e dabc 5e4f d0f33b727a7c69c9, as the GUID's memory image.
    const GUID& g = driver.createdGuid;
    // A GUID's first three fields are little-endian in memory: the digest bytes 08 74 b3 9e read
    // as 0x9eb37408, da bc as 0xbcda and 5e 4f as 0x4f5e. The last eight bytes keep their order.
    EXPECT_EQ(g.Data1, 0x9eb37408u);
    EXPECT_EQ(g.Data2, 0xbcda);
    EXPECT_EQ(g.Data3, 0x4f5e);
    const BYTE tail[8] = {0xd0, 0xf3, 0x3b, 0x72, 0x7a, 0x7c, 0x69, 0xc9};
    EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
    EXPECT_EQ(t->Name(), "OVRIN VPN");
    EXPECT_EQ(t->Path().queues(), 1u);
}

TEST_F(WintunAdapterTest, AnExistingAdapterIsOpenedAndAFailedSessionClosesIt) {
    driver.adapterExists = true;
    // The adapter is a temporary, gone at the end of this statement. Whatever its destruction
    // records comes after the entry checked below and is cleared before the second half.
    ASSERT_TRUE(open(named()));
    EXPECT_EQ(calls()[1], "start session") << "opened, not created";

    driver.calls.clear();
    driver.sessionFails = true;
    auto t = newWindowsTun(named(), api, std::make_unique<FakeSystem>());
    ASSERT_FALSE(t);
    // The error must be the one StartSession left, although the adapter is closed before the
    // failure is returned.
    EXPECT_EQ(t.error().osError(), int(ERROR_ACCESS_DENIED));
    EXPECT_EQ(calls(), (std::vector<std::string>{"open", "start session", "close adapter"}));
}

TEST_F(WintunAdapterTest, TheRingHandsOutBatchesAndWakesAWaitingReader) {
    auto t = open(named());
    ASSERT_TRUE(t);
    // Three packets of 101, 102 and 103 bytes, filled with 1, 2 and 3, so that length and content
    // both identify a packet.
    for (BYTE i = 1; i <= 3; ++i) driver.deliver(std::vector<BYTE>(100 + i, i));
    std::vector<uint8_t> store(4 * 2048);
    Packet pkts[4];
    for (int i = 0; i < 4; ++i) pkts[i] = {store.data() + i * 2048, 2048, 16, 0, {}};
    // There are four slots for three packets: the read returns the 3 that are there and does not
    // wait to fill the batch.
    auto n = t->Path().read(0, pkts);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pkts[i].len, 101 + i);
        EXPECT_EQ(pkts[i].bytes()[0], i + 1);
        EXPECT_EQ(pkts[i].gso.kind, Gso::Kind::None);
    }
    EXPECT_TRUE(driver.handedOut.empty()) << "every packet released";

    // An empty ring: the reader waits for the driver's event.
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(2048);
        auto p = t->ReadPacket(buf);
        if (p) got.assign(p->begin(), p->end());
    });
    // Gives the reader time to reach its wait. Nothing has been delivered, so got cannot have been
    // written yet; after the delivery it is read only once the thread is joined.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(got.empty());
    driver.deliver({0x45, 0, 0, 20});
    reader.join();
    EXPECT_EQ(got, (std::vector<uint8_t>{0x45, 0, 0, 20}));

    // A packet larger than the buffer is dropped whole and counted; the next one is read.
    std::vector<std::string> logged;
    // The hook refers to a local vector, so it is taken out again right after the read, ahead of
    // the assertion that could leave the test early.
    setLog([&](Severity, const std::string& line) { logged.push_back(line); });
    // 300 bytes cannot fit the 64-byte buffer. A single ReadPacket has to pass over this packet
    // and return the four-byte one behind it.
    driver.deliver(std::vector<BYTE>(300, 7));
    driver.deliver({0x45, 0, 0, 21});
    std::vector<uint8_t> small(64);
    auto next = t->ReadPacket(small);
    setLog(nullptr);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::vector<uint8_t>(next->begin(), next->end()),
              (std::vector<uint8_t>{0x45, 0, 0, 21}));
    EXPECT_THAT(logged, testing::Contains(
                            "[tun] dropped a packet of 300 bytes, larger than the read buffer (1 so far)"));
    EXPECT_TRUE(driver.handedOut.empty()) << "the dropped packet went back to the ring";
}

TEST_F(WintunAdapterTest, AFullRingLosesOnePacketAndThePathGoesOn) {
    auto t = open(named());
    ASSERT_TRUE(t);
    const uint8_t head[] = {0x45, 0x00}, payload[] = {1, 2, 3};
    // Header and payload are given as two pieces and must arrive in the ring as one packet, 2 + 3
    // = 5 bytes.
    ASSERT_TRUE(t->WritePacket(head, payload));
    ASSERT_EQ(driver.tx.size(), 1u);
    EXPECT_EQ(driver.tx[0], (std::vector<BYTE>{0x45, 0, 1, 2, 3}));

    driver.txRoom = 0;
    auto full = t->WritePacket(head, payload);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().osError(), int(ERROR_BUFFER_OVERFLOW));

    // In a batch the full ring drops that packet alone.
    std::vector<uint8_t> a(60, 0xa), b(60, 0xb);
    Packet batch[2] = {{a.data(), a.size(), 0, a.size(), {}},
                       {b.data(), b.size(), 0, b.size(), {}}};
    // With no room the batch write still reports success, where WritePacket above returned the
    // error. With room for one again, tx holds two packets, the first write and b, so a was
    // dropped and not kept for later.
    EXPECT_TRUE(t->Path().write(0, {batch, 1}));
    driver.txRoom = 1;
    EXPECT_TRUE(t->Path().write(0, {batch + 1, 1}));
    ASSERT_EQ(driver.tx.size(), 2u);
    EXPECT_EQ(driver.tx[1], b);
}

TEST_F(WintunAdapterTest, CloseWakesTheReaderEndsTheSessionOnceAndFailsLaterIo) {
    auto t = open(named());
    ASSERT_TRUE(t);
    // Drops the records of the set-up, so the list below holds only what closing does.
    driver.calls.clear();
    std::atomic<bool> done{false};
    base::Status readErr;
    std::thread reader([&] {
        std::vector<uint8_t> buf(2048);
        auto p = t->ReadPacket(buf);
        // Holds success until the reader stores its error, and is read only after join, so it
        // needs no lock.
        readErr = p ? base::Status{} : base::Status(std::unexpected(p.error()));
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    // Called while the reader is still blocked in ReadPacket, with no packet delivered, so only
    // Close can make the join below return.
    ASSERT_TRUE(t->Close());
    reader.join();
    ASSERT_FALSE(readErr);
    EXPECT_TRUE(readErr.error().is(kClosed));
    // Nothing was started, so nothing but the adapter's own settings is undone.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"clear4", "clear6", "end session", "close adapter"}));

    // A repeated Close must succeed without touching the driver again: ending the session or
    // closing the adapter twice would use a handle already given up.
    ASSERT_TRUE(t->Close());
    EXPECT_EQ(calls().size(), 4u) << "the second Close does nothing";
    std::vector<uint8_t> buf(64);
    auto after = t->ReadPacket(buf);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(kClosed));
    const uint8_t one[] = {0x45};
    EXPECT_FALSE(t->WritePacket(one, {}));
}

TEST_F(WintunAdapterTest, StartConfiguresWithholdsTunOnlyDnsAndInstallsTheLeakFilters) {
    Config c = named();
    c.Gateway = {"10.64.0.2/30"};
    c.DNS = {"10.64.0.1", "192.168.1.1"};
    c.AutoSystemRoutingTable = {"0.0.0.0/1", "128.0.0.0/1"};
    c.AutoSystemWfpBlockLeak = {"dns"};
    FakeSystem* sys = nullptr;
    auto t = open(c, &sys);
    ASSERT_TRUE(t);
    sys->others = {base::Addr::parse("192.168.1.1").value()};
    driver.calls.clear();
    ASSERT_TRUE(t->Start());
    // Only IPv4 has routes and an address here, yet the settings and DNS steps run for IPv6 as
    // well. The DNS cache is flushed last, once the new servers and the filters are in place.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"routes4", "ips4", "settings4", "dns4", "settings6", "dns6",
                                        "no registration", "block", "flush"}));
    EXPECT_NE(sys->blocked.find("windnsclient"), std::string::npos) << sys->blocked;
    EXPECT_TRUE(IsSkippedDNSServer("10.64.0.1:53"));
    EXPECT_FALSE(IsSkippedDNSServer("192.168.1.1:53")) << "the physical network has it too";

    driver.calls.clear();
    ASSERT_TRUE(t->Close());
    // The skip list is reached through a free function, not through the adapter, so Close has to
    // take its entries out. Otherwise the server would stay skipped after the TUN is gone.
    EXPECT_FALSE(IsSkippedDNSServer("10.64.0.1:53"));
    // After a Start, Close also flushes the DNS cache, between clearing the settings and ending
    // the session. The adapter closed without a Start above has no flush.
    EXPECT_EQ(calls(), (std::vector<std::string>{"clear4", "clear6", "flush", "end session",
                                                 "close adapter"}));
}

TEST_F(WintunAdapterTest, AFilterEngineThatRefusesFailsStartWithTheEntries) {
    Config c = named();
    c.DNS = {"10.64.0.1"};
    c.AutoSystemRoutingTable = {"0.0.0.0/0"};
    c.AutoSystemWfpBlockLeak = {"tcp/25"};
    FakeSystem* sys = nullptr;
    auto t = open(c, &sys);
    ASSERT_TRUE(t);
    // Set after creation, so only the filter step of Start fails. Its error has to name the
    // configured entry and carry the engine's own text at the end.
    sys->blockFails = true;
    auto st = t->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "unable to block tcp/25 outside the TUN (remove autoSystemWfpBlockLeak to run "
              "without): no filtering engine");
    // A Start that failed part of the way must still leave an adapter that closes without an
    // error.
    EXPECT_TRUE(t->Close());
}

TEST_F(WintunAdapterTest, WhileItRunsWeakHostSendIsOffOnTheTrackedInterface) {
    // The tracker follows the interface of the IPv4 default route.
    auto d = routing::Default(4);
    // This looks at the machine's real routing table, so the test needs an IPv4 default route.
    // Only the interface's settings are faked, so the machine's own are not changed.
    ASSERT_TRUE(d.found) << "no IPv4 default route";
    auto row = routing::interfaceRow(uint32_t(d.luid));
    ASSERT_TRUE(row) << row.error().message();
    setTracker(std::make_shared<InterfaceUpdater>(0, row->name));
    // Resets the process-wide tracker on every way out, including a failed assertion. It is
    // declared before the adapter and so destroyed after it: the tracker is still set while the
    // adapter goes away.
    struct Untrack {
        ~Untrack() { setTracker(nullptr); }
    } untrack;

    Config c = named();
    c.AutoSystemRoutingTable = {"0.0.0.0/1", "128.0.0.0/1"};  // IPv4 only
    FakeSystem* sys = nullptr;
    auto t = open(c, &sys);
    ASSERT_TRUE(t);
    sys->physical[4].weakHostSend = true;
    sys->physical[4].forwarding = true;
    sys->physical[6].weakHostSend = true;  // not routed: left alone
    driver.calls.clear();
    ASSERT_TRUE(t->Start());
    const std::string idx = std::to_string(row->index);
    auto got = calls();
    EXPECT_NE(std::find(got.begin(), got.end(), "physical4 strong " + idx), got.end());
    // The watch comes last, so the interface is already guarded before the first change
    // notification can arrive.
    EXPECT_EQ(got.back(), "watch");
    EXPECT_TRUE(sys->physical[6].weakHostSend);

    // A change notification checks again; the interface is already guarded.
    driver.calls.clear();
    // Runs on this thread, so its calls are complete when it returns. Weak host send was stored as
    // off by Start, so there is nothing to set again.
    sys->onChange();
    EXPECT_TRUE(calls().empty());

    driver.calls.clear();
    ASSERT_TRUE(t->Close());
    got = calls();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "physical4 weak " + idx) << "restored first";
    // Read after Close, which relies on the adapter keeping its system until it is destroyed.
    EXPECT_TRUE(sys->physical[4].weakHostSend);
}

}  // namespace
}  // namespace ovrin::tun

namespace ovrin::tun {
namespace {

// The proxy core's dials through the socket controller, on real Winsock
// sockets: which interface options each network gets, read back.
class SocketControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        // The physical interface, as the tracker finds it.
        auto d = routing::Default(4);
        ASSERT_TRUE(d.found) << "no IPv4 default route";
        auto row = routing::interfaceRow(uint32_t(d.luid));
        ASSERT_TRUE(row) << row.error().message();
        iface = *row;
        setTracker(std::make_shared<InterfaceUpdater>(0, iface.name));
        // Looks the interface up now, so that Get() has a result before a dial asks for it.
        tracker()->Update();
        ASSERT_TRUE(tracker()->Get());
    }
    void TearDown() override {
        setTracker(nullptr);
        WSACleanup();
    }
    static DWORD option(SOCKET s, int level, int name) {
        // Starts as a value no check expects, so a call that writes nothing is noticed. A failed
        // getsockopt gives 0xffffffff, not 0, because 0 is what an option that was never set reads
        // as.
        DWORD v = 0xdeadbeef;
        int len = sizeof v;
        if (getsockopt(s, level, name, reinterpret_cast<char*>(&v), &len) != 0) return 0xffffffff;
        return v;
    }
    routing::IfRow iface;
};

TEST_F(SocketControlTest, EachNetworkGetsItsFamilysOptionsAndDualStackBoth) {
    struct Case {
        const char* network;
        int family;
        bool dual;
        const char* to;
        bool v4, v6;  // IP_UNICAST_IF, IPV6_UNICAST_IF set
    } cases[] = {
        {"udp4", AF_INET, false, "192.0.2.1:53", true, false},
        {"tcp4", AF_INET, false, "192.0.2.1:443", true, false},
        {"tcp6", AF_INET6, false, "[2001:db8::1]:443", false, true},
        {"udp6", AF_INET6, false, "[2001:db8::1]:53", false, true},
        {"udp6", AF_INET6, true, "[2001:db8::1]:53", true, true},
        {"udp4", AF_INET, false, "127.0.0.1:53", false, false},  // loopback stays
        {"tcp4", AF_INET, false, "LOCALHOST:80", false, false},
    };
    // Wine refuses IPV6_UNICAST_IF, and its IP_MULTICAST_IF takes an address
    // only, not the interface index that Windows takes in 0.0.0.0/8: those
    // rows need Windows itself.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    for (const auto& c : cases) {
        // Under Wine this leaves the tcp4 rows and the loopback udp4 row, which needs no option.
        if (wine && (c.v6 || (c.network[0] == 'u' && c.v4))) continue;
        SCOPED_TRACE(std::string(c.network) + " " + c.to + (c.dual ? " dual" : ""));
        SOCKET s = socket(c.family, c.network[0] == 'u' ? SOCK_DGRAM : SOCK_STREAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        // IPV6_V6ONLY is set either way and does not depend on the system's default. With 0 the
        // socket also carries IPv4, which is why the dual row expects both options.
        DWORD only = c.dual ? 0 : 1;
        if (c.family == AF_INET6)
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                       sizeof only);
        auto st = controlSocket(c.network, c.to, intptr_t(s));
        ASSERT_TRUE(st) << st.error().message();
        if (c.v4) {
            // Windows takes the IPv4 index in network byte order and the IPv6 one in host order.
            // Index 5 reads back as 0x05000000 here and as 5 in the IPv6 check below.
            EXPECT_EQ(option(s, IPPROTO_IP, IP_UNICAST_IF), htonl(iface.index));
        } else if (c.family == AF_INET) {
            // A loopback target must leave the socket unbound, since pinning it to the physical
            // interface would cut it off from local services. The LOCALHOST row shows that the
            // name matches in capitals too.
            EXPECT_EQ(option(s, IPPROTO_IP, IP_UNICAST_IF), 0u);
        }
        if (c.v6) {
            EXPECT_EQ(option(s, IPPROTO_IPV6, IPV6_UNICAST_IF), iface.index);
        }
        closesocket(s);
    }
}

TEST_F(SocketControlTest, NoTrackedInterfaceFailsTheDial) {
    // Replaces the tracker from SetUp with one whose interface does not exist. The dial must then
    // fail, not go out on whichever interface the system picks.
    setTracker(std::make_shared<InterfaceUpdater>(0, "no such interface"));
    tracker()->Update();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    auto st = controlSocket("udp4", "192.0.2.1:53", intptr_t(s));
    // Closed before the assertions, so a failing check does not leave the socket open.
    closesocket(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "iface not found");
}

}  // namespace
}  // namespace ovrin::tun

namespace ovrin::tun {
namespace {

// The stand-in wintun.dll beside this program, bound by the published names:
// its ring hands back what was sent.
TEST(WintunLibrary, LoadsFromTheProgramsFolderAndBindsEveryFunction) {
    // Lets the log hook be called from any thread. The lines are searched without the lock at the
    // end, after the hook is removed.
    std::mutex logMu;
    std::vector<std::string> logged;
    setLog([&](Severity, const std::string& line) {
        std::lock_guard l(logMu);
        logged.push_back(line);
    });
    auto api = loadWintun();
    ASSERT_TRUE(api) << api.error().message();
    // The high word is the major version and the low word the minor: 0x000e and 0x0001 give the
    // "14.1" expected in the log.
    EXPECT_EQ((*api)->GetRunningDriverVersion(), 0x000e0001u);
    auto again = loadWintun();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *api) << "loaded once";

    // A system that does nothing, because this test is about the library and its ring. Start is
    // never called, so the errors from block() and watch() do not come into play.
    struct Quiet final : TunSystem {
        void attach(uint64_t) override {}
        base::Result<uint32_t> index() override { return 7u; }
        std::string alias() override { return "t"; }
        base::Status setRoutes(int, const std::vector<base::Prefix>&) override { return {}; }
        base::Status setAddresses(int, const std::vector<base::Prefix>&) override { return {}; }
        base::Result<IpInterface> getInterface(int) override { return IpInterface{}; }
        base::Status setInterface(int, const IpInterface&) override { return {}; }
        base::Status setDNS(int, const std::vector<base::Addr>&) override { return {}; }
        void sleep(std::chrono::milliseconds) override {}
        bool ipv6Off() override { return false; }
        uint32_t build() override { return 22631; }
        base::Result<std::vector<base::Addr>> otherDNS() override {
            return std::vector<base::Addr>{};
        }
        base::Status disableRegistration(const std::vector<base::Addr>&) override { return {}; }
        base::Result<std::unique_ptr<firewall::Installed>> block(const leakFilters&) override {
            return base::fail("none");
        }
        base::Status flushDNS() override { return {}; }
        void clear(int) override {}
        base::Result<std::unique_ptr<routing::Watch>> watch(std::function<void()>) override {
            return base::fail("none");
        }
        base::Result<IpInterface> interfaceOf(uint32_t, int) override { return IpInterface{}; }
        base::Status setInterfaceOf(uint32_t, int, const IpInterface&) override { return {}; }
    };
    auto t = newWindowsTun(named(), **api, std::make_unique<Quiet>());
    ASSERT_TRUE(t) << t.error().message();
    const uint8_t head[] = {0x45, 0}, payload[] = {9, 8, 7};
    // Written before the read, and the library's ring returns what was sent, so the read finds a
    // packet without a second thread to deliver one.
    ASSERT_TRUE((*t)->WritePacket(head, payload));
    std::vector<uint8_t> buf(2048);
    auto got = (*t)->ReadPacket(buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()),
              (std::vector<uint8_t>{0x45, 0, 9, 8, 7}));
    EXPECT_TRUE((*t)->Close());
    setLog(nullptr);
    // The driver's version and its own messages reach the log.
    EXPECT_THAT(logged, testing::Contains("[tun] Wintun driver 14.1"));
    EXPECT_THAT(logged, testing::Contains("[tun] wintun: ring of the stand-in"));
}

}  // namespace
}  // namespace ovrin::tun
