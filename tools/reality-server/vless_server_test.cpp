// The server's VLESS parsers on byte strings written out by hand.
#include <gtest/gtest.h>

#include "reality-server/vless.hpp"

namespace ovrin::reality::vless {
namespace {

using base::Bytes;

Bytes id() {
    return *base::hexDecode("0f8e4a2c1b3d4e5f8a9b0c1d2e3f4a5b");
}

Bytes req(std::initializer_list<uint8_t> addons, std::initializer_list<uint8_t> rest) {
    Bytes b{0};
    Bytes u = id();
    b.insert(b.end(), u.begin(), u.end());
    b.push_back(static_cast<uint8_t>(addons.size()));
    b.insert(b.end(), addons);
    b.insert(b.end(), rest);
    return b;
}

TEST(VlessServer, Requests) {
    // Vision flow, TCP to 1.2.3.4:80, followed by payload.
    Bytes flow{0x0a, 16,  'x', 't', 'l', 's', '-', 'r', 'p',
               'r',  'x', '-', 'v', 'i', 's', 'i', 'o', 'n'};
    Bytes b = req({}, {});
    b[17] = static_cast<uint8_t>(flow.size());
    b.insert(b.end(), flow.begin(), flow.end());
    b.insert(b.end(), {1, 0, 80, 1, 1, 2, 3, 4, 'G', 'E', 'T'});
    auto r = parseRequest(b);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->first.flow, "xtls-rprx-vision");
    EXPECT_EQ((*r)->first.command, 1);
    EXPECT_EQ((*r)->first.host, "1.2.3.4");
    EXPECT_EQ((*r)->first.port, 80);
    EXPECT_EQ((*r)->second, b.size() - 3);
    EXPECT_EQ(Bytes((*r)->first.user.begin(), (*r)->first.user.end()), id());

    auto name = parseRequest(req({}, {2, 0x01, 0xbb, 2, 3, 'a', '.', 'b'}));
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((*name)->first.host, "a.b");
    EXPECT_EQ((*name)->first.port, 443);
    EXPECT_EQ((*name)->first.command, 2);

    auto v6 = parseRequest(
        req({}, {1, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    ASSERT_TRUE(v6 && *v6);
    EXPECT_EQ((*v6)->first.host, "2001:db8::1");

    auto mux = parseRequest(req({}, {3}));
    ASSERT_TRUE(mux && *mux);
    EXPECT_EQ((*mux)->second, 19u) << "Mux carries no address";

    // Other addons fields are skipped.
    auto seed = parseRequest(req({0x12, 2, 9, 9}, {1, 0, 80, 1, 1, 2, 3, 4}));
    ASSERT_TRUE(seed && *seed);
    EXPECT_EQ((*seed)->first.flow, "");

    EXPECT_FALSE(*parseRequest(req({}, {1, 0, 80, 1, 1, 2})));
    EXPECT_FALSE(*parseRequest(Bytes{0, 1, 2}));
    for (const Bytes& bad :
         {Bytes{1}, req({}, {4}), req({}, {1, 0, 80, 9, 1, 2, 3, 4}),
          req({0x0a, 5, 'a'}, {1, 0, 80, 1, 1, 2, 3, 4}), req({}, {1, 0, 80, 2, 0})})
        EXPECT_FALSE(parseRequest(bad)) << base::hexEncode(bad);
}

TEST(VlessServer, XudpFrames) {
    // New: session 0, status 1, option 1, UDP to 10.0.0.1:5000, global id, data "hi".
    Bytes first{0, 20, 0, 0, 1, 1, 2, 0x13, 0x88, 1, 10, 0,   0,
                1, 1,  2, 3, 4, 5, 6, 7,    8,    0, 2,  'h', 'i'};
    auto f = parseFrame(first);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->second, first.size());
    EXPECT_EQ((*f)->first.status, 1);
    EXPECT_EQ((*f)->first.address->host, "10.0.0.1");
    EXPECT_EQ((*f)->first.address->port, 5000);
    EXPECT_TRUE((*f)->first.hasGlobalId);
    EXPECT_EQ((*f)->first.globalId[7], 8);
    EXPECT_EQ(*(*f)->first.data, (Bytes{'h', 'i'}));

    auto keep = parseFrame(Bytes{0, 4, 0, 0, 2, 1, 0, 1, 'x'});
    ASSERT_TRUE(keep && *keep);
    EXPECT_FALSE((*keep)->first.address);
    auto alive = parseFrame(Bytes{0, 4, 0, 0, 4, 0});
    ASSERT_TRUE(alive && *alive);
    EXPECT_FALSE((*alive)->first.data);

    EXPECT_FALSE(*parseFrame(Bytes(first.begin(), first.end() - 1)));
    EXPECT_FALSE(parseFrame(Bytes{0, 2, 0, 0}));

    EXPECT_EQ(answerFrame(*base::AddrPort::parse("8.8.4.4:53"), Bytes{'o', 'k'}),
              (Bytes{0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 8, 8, 4, 4, 0, 2, 'o', 'k'}));
}

}  // namespace
}  // namespace ovrin::reality::vless
