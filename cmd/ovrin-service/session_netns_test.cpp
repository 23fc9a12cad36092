// The program with its tunnel session: starts, ownership across two users,
// batches, and a stop while a run is connecting.
#include "base/encoding.hpp"
#include "run_fixture.hpp"

namespace ovrin::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::address;
using testing::decode;
using testing::Program;
using testing::talk;
using serviceRun = testing::Run;

// A start the session accepts: a valid WireGuard location whose server does
// not exist. The engine comes up in the test's namespace, no handshake ever
// comes, and the run gives up after the handshake wait (5 s).
std::string startRequest() {
    std::string key = base::base64Encode(std::vector<uint8_t>(32, 7));
    std::string config =
        "{\"machineId\":\"m1\",\"locationId\":\"de-fra\",\"kind\":\"normal\",\"countryCode\":"
        "\"DE\","
        "\"city\":{\"en\":\"Frankfurt\"},\"protocolOrder\":[{\"protocol\":\"wireguard\"}],"
        "\"wireguard\":{\"address\":\"10.64.0.2/32\",\"dns\":[\"10.64.0.1\"],\"mtu\":1420,"
        "\"peerPublicKey\":\"" +
        key +
        "\",\"endpoint\":\"192.0.2.1:51820\","
        "\"allowedIPs\":[\"0.0.0.0/0\"],\"persistentKeepalive\":25}}";
    ipc::Request req;
    req.V = 1;
    req.Op = "start";
    ipc::Start s;
    s.Config = config;
    s.Account.DeviceID = "device-1";
    s.Account.ConnectToken = "token";
    s.Account.PrivateKey = std::vector<uint8_t>(32, 9);
    s.Prefs.Protocol = "auto";
    s.Country = "DE";
    req.Start = s;
    return ipc::encode(req) + "\n";
}

const std::string kState = "{\"v\":1,\"op\":\"state\"}\n";

TEST_F(serviceRun, StartToAMissingServerEndsUnreachable) {
    start();
    auto began = decode(talk(where_, startRequest()));
    EXPECT_EQ(began.Error, "");
    EXPECT_EQ(began.Status, "connecting");
    ipc::State st;
    for (int i = 0; i < 100; ++i) {
        st = decode(talk(where_, kState));
        if (st.Status == "disconnected") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(st.Status, "disconnected");
    ASSERT_TRUE(st.Batch);
    EXPECT_EQ(st.Batch->StopReason, "SERVER_UNREACHABLE");
    ASSERT_EQ(st.Batch->Reports.size(), 1u);
    EXPECT_EQ(st.Batch->Reports[0].Outcome, "failure");
    EXPECT_EQ(st.Batch->Reports[0].Protocol, "wireguard");
    EXPECT_TRUE(base::isBase32Id(st.Batch->ID));
    // Repeated until acknowledged.
    EXPECT_EQ(decode(talk(where_, kState)).Batch->ID, st.Batch->ID);
    auto acked =
        decode(talk(where_, "{\"v\":1,\"op\":\"state\",\"ack\":\"" + st.Batch->ID + "\"}\n"));
    EXPECT_FALSE(acked.Batch);
}

TEST_F(serviceRun, AnotherUserCannotTouchARunningTunnel) {
    start();
    ASSERT_EQ(decode(talk(where_, startRequest())).Status, "connecting");
    // While the owner's run exists (some seconds here), the other user
    // gets the foreign answer to everything, and cannot take over.
    for (const std::string& req :
         {kState, std::string("{\"v\":1,\"op\":\"stop\"}\n"), startRequest()}) {
        auto theirs = asOther([&] { return talk(where_, req, false, 2000); });
        auto st = decode(theirs);
        EXPECT_EQ(st.Error, "busy") << theirs;
        EXPECT_EQ(st.Status, "disconnected") << theirs;
        EXPECT_EQ(st.Run, "") << theirs;
    }
    EXPECT_NE(decode(talk(where_, kState)).Status, "disconnected");  // the stop did nothing

    // Once the run has ended, the other user may start, and sees none of the
    // owner's batch.
    for (int i = 0; i < 100 && decode(talk(where_, kState)).Status != "disconnected"; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    auto theirs = decode(asOther([&] { return talk(where_, startRequest(), false, 2000); }));
    EXPECT_EQ(theirs.Error, "");
    EXPECT_EQ(theirs.Status, "connecting");
    EXPECT_FALSE(theirs.Batch);
    // And now the first user is the foreign one.
    EXPECT_EQ(decode(talk(where_, kState)).Error, "busy");
}

TEST_F(serviceRun, SigtermWhileConnectingEndsTheRunAndTheProcess) {
    start({"run", "-bind"});  // "-bind" without a name: the default route's interface
    ASSERT_EQ(decode(talk(where_, startRequest())).Status, "connecting");
    auto t0 = std::chrono::steady_clock::now();
    ::kill(program_->pid(), SIGTERM);
    EXPECT_EQ(program_->wait(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(fs::exists(where_));
}

}  // namespace
}  // namespace ovrin::service
