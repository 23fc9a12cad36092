/*
 * Checks the VLESS wire encodings against byte sequences written out by hand, and runs the Vision
 * functions in memory, without sockets. Settings are read through the process environment, and the
 * keyed hash is compared with an external tool where there is one. The later Vision tests give
 * each end its own TrafficState, as two hosts would have, and hand the output of one end's encoder
 * to the other's decoder. Those calls must stay in order, because padding and inspection state
 * carry over from one to the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/encoding.hpp"
#include "net/net_testing.hpp"
#include "proxy/vless/vision.hpp"
#include "proxy/vless/wire.hpp"

namespace ovrin::proxy::vless {
namespace {

const Uuid kUser = *parseUuid("0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");

Destination tcp(const char* ap) {
    return Destination::tcp(*base::AddrPort::parse(ap));
}

TEST(Wire, RequestHeaderWithVision) {
    auto h = encodeRequestHeader({kUser, "xtls-rprx-vision", Command::Tcp, tcp("1.2.3.4:80")});
    ASSERT_TRUE(h);
    Bytes want{0};
    want.insert(want.end(), kUser.begin(), kUser.end());
    // The addons take 18 bytes: a protobuf tag for field 1, a length of 16, then the 16 characters
    // of the flow name.
    want.insert(want.end(), {18, 0x0a, 16});
    want.insert(want.end(), kVisionFlow.begin(), kVisionFlow.end());
    // The command comes first, then the port (80 is 0x0050), and only then the address type and
    // the four address bytes.
    want.insert(want.end(), {1, 0x00, 0x50, 1, 1, 2, 3, 4});
    EXPECT_EQ(*h, want);
}

TEST(Wire, RequestHeaderAddressesAndMux) {
    Destination name{Network::Tcp, {}, "example.com", 443};
    auto h = encodeRequestHeader({kUser, "", Command::Tcp, name});
    ASSERT_TRUE(h);
    // Skips the version byte and the 16-byte id. What follows starts with an addons length of 0,
    // since no flow is set.
    Bytes tail(h->begin() + 17, h->end());
    // Port 443 is 0x01bb; type 2 is a domain name, preceded by its length of 11.
    Bytes want{0, 1, 0x01, 0xbb, 2, 11};
    want.insert(want.end(), name.domain.begin(), name.domain.end());
    EXPECT_EQ(tail, want);

    auto v6 = encodeRequestHeader({kUser, "", Command::Udp, tcp("[2001:db8::1]:53")});
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->size(), 17u + 1 + 1 + 2 + 1 + 16);
    // The address type follows 17 bytes of version and id, one of addons length, one of command
    // and two of port: 17 + 1 + 1 + 2 = 21.
    EXPECT_EQ((*v6)[21], 3);

    auto mux = encodeRequestHeader({kUser, "", Command::Mux, tcp("1.2.3.4:80")});
    ASSERT_TRUE(mux);
    EXPECT_EQ(mux->size(), 19u) << "no address for the Mux command";

    // One character more than a single length byte can express.
    Destination longName{Network::Tcp, {}, std::string(256, 'a'), 80};
    auto bad = encodeRequestHeader({kUser, "", Command::Tcp, longName});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Super long domain is not supported: " + longName.domain);
}

TEST(Wire, ResponseHeader) {
    // There are three outcomes: a header size, here 2 with the following byte left alone; an empty
    // optional when more input is needed; and an error when the header is wrong.
    EXPECT_EQ(**decodeResponseHeader(Bytes{0, 0, 9}), 2u);
    EXPECT_FALSE(*decodeResponseHeader(Bytes{0}));
    // Three addon bytes are announced but only one is present, so this is incomplete rather than
    // malformed.
    EXPECT_FALSE(*decodeResponseHeader(Bytes{0, 3, 0x0a}));
    // Addons are decoded and otherwise ignored.
    EXPECT_EQ(**decodeResponseHeader(Bytes{0, 4, 0x0a, 2, 'x', 'y'}), 6u);
    // The two addon bytes are all here, but the field inside them claims five more, which further
    // input can't mend.
    EXPECT_FALSE(decodeResponseHeader(Bytes{0, 2, 0x0a, 5}));
    auto v1 = decodeResponseHeader(Bytes{1, 0});
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().text(), "unexpected response version. Expecting 0 but actually 1");
}

TEST(Wire, UdpPacketLimits) {
    Bytes out;
    // The refused sizes, one above the limit and zero, must leave the output buffer as it was.
    EXPECT_FALSE(appendUdpPacket(out, Bytes(8191)));
    EXPECT_FALSE(appendUdpPacket(out, Bytes()));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(appendUdpPacket(out, Bytes(8190)));
    EXPECT_EQ(out.size(), 8192u);
    // The length prefix is big-endian: 8190 is 0x1ffe, and with its two bytes the packet fills
    // 8192.
    EXPECT_EQ(out[0], 0x1f);
    EXPECT_EQ(out[1], 0xfe);
}

TEST(Wire, XudpFramesBothWays) {
    std::array<uint8_t, 8> gid{1, 2, 3, 4, 5, 6, 7, 8};
    auto dst = Destination::udp(*base::AddrPort::parse("10.0.0.1:5000"));
    Bytes out;
    ASSERT_TRUE(appendXudpFrame(out, true, dst, gid, Bytes{0xaa}));
    // The leading 20 counts the metadata: session id 2, status 1, option 1, network 1, port 2,
    // address type 1, address 4 and global id 8. The payload length and the payload come after it
    // and are not included.
    Bytes first{0, 20, 0, 0, 1, 1, 2, 0x13, 0x88, 1, 10, 0,   0,
                1, 1,  2, 3, 4, 5, 6, 7,    8,    0, 1,  0xaa};
    EXPECT_EQ(out, first);
    out.clear();
    ASSERT_TRUE(appendXudpFrame(out, false, dst, gid, Bytes{0xbb, 0xcc}));
    // A later frame to the same destination needs only session id, status and option, so its
    // metadata is 4 bytes.
    EXPECT_EQ(out, (Bytes{0, 4, 0, 0, 2, 1, 0, 2, 0xbb, 0xcc}));
    out.clear();
    auto other = Destination::udp(*base::AddrPort::parse("10.0.0.2:53"));
    // The last argument asks for the address to be written: 4 + 1 + 2 + 1 + 4 = 12 bytes of
    // metadata, without the global id that the first frame carries.
    ASSERT_TRUE(appendXudpFrame(out, false, other, gid, Bytes{0xdd}, true));
    EXPECT_EQ(out, (Bytes{0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 10, 0, 0, 2, 0, 1, 0xdd}))
        << "a packet to another address of the flow names it";
    // The limit is 8192 - 666 = 7526 bytes of payload; one more is refused.
    EXPECT_FALSE(appendXudpFrame(out, false, dst, gid, Bytes(8192 - 666 + 1)));
    EXPECT_TRUE(appendXudpFrame(out, false, dst, gid, Bytes(8192 - 666)));

    // Reading, fed a byte at a time: a keep-alive, a frame naming its source,
    // a plain keep frame, then an end frame.
    Bytes in{0, 4, 0, 0, 4, 0};
    in.insert(in.end(), {0, 12, 0, 0, 2, 1, 2, 0x00, 0x35, 1, 8, 8, 4, 4, 0, 1, 'a'});
    in.insert(in.end(), {0, 4, 0, 0, 2, 1, 0, 2, 'b', 'c'});
    in.insert(in.end(), {0, 4, 0, 0, 3, 0});
    XudpReader r;
    std::vector<XudpReader::Packet> got;
    base::Status end;
    // Single bytes put a break at every position, including inside the length fields.
    for (uint8_t b : in) {
        r.feed(std::span(&b, 1));
        // Takes everything ready after each byte. An empty result means wait for more, while the
        // end frame comes out as an error and is kept for the check below.
        for (;;) {
            auto p = r.next();
            if (!p) {
                end = std::unexpected(p.error());
                break;
            }
            if (!*p) break;
            got.push_back(std::move(**p));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, Bytes{'a'});
    EXPECT_EQ(got[0].source->toString(), "8.8.4.4:53");
    EXPECT_EQ(got[1].data, (Bytes{'b', 'c'}));
    // A frame without an address leaves the source unset; the address of the previous frame is not
    // carried over.
    EXPECT_FALSE(got[1].source);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(base::kEndOfStream));
}

TEST(Wire, BaseKey) {
    // Four base64 characters decode to three bytes, which is the length the message reports beside
    // the original text.
    auto bad = parseBaseKey("AAAA");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "tovo.xudp.basekey: invalid value (BaseKey must be 32 bytes): AAAA len 3");
    EXPECT_TRUE(parseBaseKey(base::base64Encode(Bytes(32, 7), base::Base64::UrlRaw)));

    // The program's entry reads both settings from the process environment.
    auto setEnv = [](const char* name, const std::string& value) {
#ifdef _WIN32
        _putenv_s(name, value.c_str());  // empty removes it
#else
        // An empty value unsets the variable here too, so that both platforms go back to the
        // default and leave nothing for later tests.
        value.empty() ? unsetenv(name) : setenv(name, value.c_str(), 1);
#endif
    };
    setEnv("tovo.cone.disabled", "true");
    setEnv("tovo.xudp.basekey", base::base64Encode(Bytes(32, 7), base::Base64::UrlRaw));
    Xudp set = xudpFromEnvironment();
    EXPECT_FALSE(set.fullCone);
    ASSERT_TRUE(set.baseKey);
    EXPECT_EQ(Bytes(set.baseKey->begin(), set.baseKey->end()), Bytes(32, 7));
    setEnv("tovo.xudp.basekey", "AAAA");
    // A malformed key leaves the setting empty; a random one is drawn only when the variable is
    // absent, as checked below.
    EXPECT_FALSE(xudpFromEnvironment().baseKey);
    setEnv("tovo.cone.disabled", "");
    setEnv("tovo.xudp.basekey", "");
    Xudp unset = xudpFromEnvironment();
    EXPECT_TRUE(unset.fullCone);
    ASSERT_TRUE(unset.baseKey);
    EXPECT_NE(*unset.baseKey, (std::array<uint8_t, 32>{})) << "drawn at random";

    // An id needs a source and full cone.
    const std::array<uint8_t, 8> none{};
    base::AddrPort src(*base::Addr::parse("10.0.0.2"), 5353);
    // set was read with full cone disabled, so this case takes just its key and turns full cone
    // on. The next two each remove one condition, first full cone and then the source.
    EXPECT_NE(globalId({.fullCone = true, .baseKey = set.baseKey}, src), none);
    EXPECT_EQ(globalId(set, src), none);
    EXPECT_EQ(globalId(unset, std::nullopt), none);
}

// Against Debian's b3sum, when installed (under Wine, the host's).
TEST(Wire, Blake3KeyedMatchesB3sum) {
    namespace nt = ovrin::net::testing;
    if (nt::run({"b3sum", "--version"}) != 0) GTEST_SKIP() << "no b3sum";
    std::array<uint8_t, 32> key;
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string dir = testing::TempDir();
    std::string in = dir + "/b3in", keyFile = dir + "/b3key", out = dir + "/b3out";
    std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);
    // 63, 64 and 65 lie around BLAKE3's 64-byte block, 0 is the empty message, and 1024 fills
    // exactly one chunk.
    for (size_t len : {0, 1, 17, 63, 64, 65, 200, 1024}) {
        std::string text(len, 'x');
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
        std::ofstream(in, std::ios::binary) << text;
        // Paths go in as positional arguments, so the shell does not split or interpret them. The
        // key is read from standard input.
        ASSERT_EQ(nt::run({"sh", "-c", "b3sum --keyed --no-names \"$1\" <\"$2\" >\"$3\"", "sh", in,
                           keyFile, out}),
                  0);
        std::string hex;
        // Extraction stops at whitespace, which leaves out the newline after the digest.
        std::ifstream(out) >> hex;
        std::array<uint8_t, 32> ours;
        blake3Keyed(key, base::asBytes(text), ours);
        EXPECT_EQ(base::hexEncode(ours), hex) << "length " << len;
    }
}

TEST(Vision, PadLengths) {
    // Padding lengths are random, so each bound is tried many times.
    for (int i = 0; i < 200; ++i) {
        Bytes b = visionPad(Bytes(100, 1), kPaddingContinue, nullptr, true);
        // 105 is the 5-byte header and 100 bytes of content, without an id. Long padding then
        // gives 900 - 100 = 800 up to 1299.
        size_t p = b.size() - 105;
        EXPECT_GE(p, 800u);
        EXPECT_LT(p, 1300u);
        EXPECT_EQ(b[3] << 8 | b[4], static_cast<int>(p));
        Bytes big = visionPad(Bytes(8000, 1), kPaddingContinue, &kUser, true);
        // 8000 bytes are past the long-padding limit, so the short range applies, cut down to 8171
        // - 8000 = 171.
        EXPECT_LE(big.size() - 16 - 5 - 8000, 171u);
        Bytes s = visionPad(Bytes(1000, 1), kPaddingContinue, nullptr, false);
        EXPECT_LT(s.size() - 1005, 256u);
    }
}

// Blocks written by the encoder and read back in arbitrary pieces give the
// content, then what follows the last block unchanged.
TEST(Vision, UnpadAcrossPieces) {
    Bytes wire = visionPad(Bytes{'h', 'i'}, kPaddingContinue, &kUser, true);
    Bytes b2 = visionPad(Bytes(3000, 'z'), kPaddingContinue, nullptr, false);
    Bytes b3 = visionPad(Bytes{'!'}, kPaddingEnd, nullptr, false);
    for (auto* b : {&b2, &b3}) wire.insert(wire.end(), b->begin(), b->end());
    wire.insert(wire.end(), {'r', 'a', 'w'});
    Bytes want{'h', 'i'};
    want.insert(want.end(), 3000, 'z');
    want.insert(want.end(), {'!', 'r', 'a', 'w'});
    // 21 is the smallest usable first piece, since the id is looked for only in more than 20
    // bytes. Small pieces also split content, padding and later headers; the largest size delivers
    // everything at once.
    for (size_t piece : {21, 22, 100, 4096, 100000}) {
        VisionSide side;
        Bytes got;
        for (size_t at = 0; at < wire.size(); at += piece) {
            auto part = std::span(wire).subspan(at, std::min(piece, wire.size() - at));
            Bytes o = visionUnpad(part, side, kUser);
            got.insert(got.end(), o.begin(), o.end());
        }
        EXPECT_EQ(got, want) << "pieces of " << piece;
        // The end command has put the state back to its starting value, which is why the raw bytes
        // after it were passed on.
        EXPECT_EQ(side.remainingCommand, -1);
    }
    VisionSide other;
    // At 22 bytes this is long enough for the id to be compared, so it is the mismatch and not the
    // length that lets it through.
    Bytes plain{'G', 'E', 'T', ' ',  '/',  ' ', 'H', 'T', 'T', 'P', '/',
                '1', '.', '1', '\r', '\n', 'H', 'o', 's', 't', ':', ' '};
    EXPECT_EQ(visionUnpad(plain, other, kUser), plain) << "no id: passed through";
}

// A ServerHello record with TLS 1.3 in supported_versions and the given suite.
Bytes serverHello(uint16_t suite, bool tls13) {
    // The three zeros hold the handshake length, of which the lower two are filled in once the
    // extensions are known.
    Bytes body{0x02, 0, 0, 0, 0x03, 0x03};
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(32);
    body.insert(body.end(), 32, 0x22);  // session id
    body.push_back(static_cast<uint8_t>(suite >> 8));
    body.push_back(static_cast<uint8_t>(suite));
    body.push_back(0);
    Bytes ext = tls13 ? Bytes{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04} : Bytes{0xff, 0x01, 0, 1, 0};
    // A key_share entry: 0x24 is 36 bytes, made up of the group, a two-byte key length and a
    // 32-byte key.
    ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
    ext.insert(ext.end(), 32, 0x33);
    body.push_back(static_cast<uint8_t>(ext.size() >> 8));
    body.push_back(static_cast<uint8_t>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    // The handshake length leaves out its own 4-byte header, while the record length below counts
    // the whole body.
    size_t hl = body.size() - 4;
    body[2] = static_cast<uint8_t>(hl >> 8);
    body[3] = static_cast<uint8_t>(hl);
    Bytes rec{0x16, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
              static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

TEST(Vision, FilterDecidesDirectCopy) {
    struct Case {
        uint16_t suite;
        // Direct copy needs both the TLS 1.3 extension and an accepted suite. The last three rows
        // each miss one: 0x1305 is excluded, 0xc02f is no TLS 1.3 suite, and the final one lacks
        // the extension.
        bool tls13, direct, tls12;
    } cases[] = {{0x1301, true, true, true},
                 {0x1303, true, true, true},
                 {0x1305, true, false, true},
                 {0xc02f, true, false, true},
                 {0x1301, false, false, true}};
    for (auto& c : cases) {
        TrafficState ts(kUser);
        // Only the start of a ClientHello; the filter looks no further than its sixth byte to note
        // that this is TLS.
        visionFilterTls(ts, Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00});
        EXPECT_TRUE(ts.tls);
        visionFilterTls(ts, serverHello(c.suite, c.tls13));
        EXPECT_EQ(ts.cipher, c.suite);
        EXPECT_EQ(ts.enableDirect, c.direct) << std::hex << c.suite;
        EXPECT_EQ(ts.tls12OrAbove, c.tls12);
        EXPECT_EQ(ts.packetsToFilter, 0) << "inspection stops";
    }
    TrafficState plain(kUser);
    // Two calls more than the budget of 8, to show that the count stops at 0 and does not go
    // negative.
    for (int i = 0; i < 10; ++i) visionFilterTls(plain, Bytes(50, 'a'));
    EXPECT_EQ(plain.packetsToFilter, 0);
    EXPECT_FALSE(plain.tls);
}

TEST(Vision, RecordsAndReshape) {
    Bytes rec{0x17, 0x03, 0x03, 0x00, 0x02, 'a', 'b'};
    EXPECT_TRUE(isCompleteRecord({rec, rec}));
    EXPECT_FALSE(isCompleteRecord({Bytes(rec.begin(), rec.end() - 1)}));
    EXPECT_FALSE(isCompleteRecord({Bytes{0x16, 0x03, 0x03, 0, 0}}));

    // 8170 is the largest size left whole, so only the second buffer is cut, into 4096 and 4904
    // bytes.
    auto r = reshapeMultiBuffer({Bytes(8170), Bytes(9000)});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].size(), 4096u) << "no record start: split at 4096";
    Bytes big(9000, 0);
    big[5000] = 0x17, big[5001] = 0x03, big[5002] = 0x03;
    r = reshapeMultiBuffer({big});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].size(), 5000u);
    Bytes late(9000, 0);
    late[8500] = 0x17, late[8501] = 0x03, late[8502] = 0x03;
    EXPECT_EQ(reshapeMultiBuffer({late})[0].size(), 4096u) << "past 8171: split at 4096";
}

// Two ends over an inner TLS 1.3 exchange: the client's writer pads the hello,
// the server's reader unpads it; the first application record after the
// ServerHello goes with the direct command and both flags switch.
TEST(Vision, EncoderDecoderSwitchToDirect) {
    // Separate states, so each end has to find the ServerHello by itself: the server while
    // encoding it, the client after unpadding it.
    TrafficState cts(kUser), sts(kUser);
    VisionEncoder cw(cts, cts.outbound);
    VisionDecoder sr(sts, sts.inbound);
    VisionEncoder sw(sts, sts.inbound);
    VisionDecoder cr(cts, cts.outbound);

    Bytes ch{0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 1, 2, 3, 4};
    Bytes w = cw.encode({ch});
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 16), Bytes(kUser.begin(), kUser.end()));
    // The filter runs before padding, so the hello already counts as TLS in the very block that
    // carries it.
    EXPECT_GE(w.size(), 16u + 5 + 900) << "long padding for the hello";
    EXPECT_EQ(sr.decode(w), ch);

    Bytes sh = serverHello(0x1301, true);
    Bytes w2 = sw.encode({sh});
    EXPECT_EQ(cr.decode(w2), sh);
    EXPECT_TRUE(cts.enableDirect);
    EXPECT_TRUE(sts.enableDirect);

    Bytes app{0x17, 0x03, 0x03, 0x00, 0x03, 'a', 'b', 'c'};
    Bytes w3 = sw.encode({app});
    // The command is at index 0 because the server's encoder sent the id with its first block.
    EXPECT_EQ(w3[0], kPaddingDirect);
    EXPECT_TRUE(sts.inbound.writerDirect);
    EXPECT_FALSE(sts.inbound.isPadding);
    EXPECT_EQ(cr.decode(w3), app);
    EXPECT_TRUE(cts.outbound.readerDirect);

    // The client's own direction has not switched yet; it does so here, on its first write of
    // whole records.
    Bytes w4 = cw.encode({app});
    EXPECT_EQ(w4[0], kPaddingDirect);
    EXPECT_TRUE(cts.outbound.writerDirect);
    EXPECT_EQ(sr.decode(w4), app);
    EXPECT_TRUE(sts.inbound.readerDirect);
}

// Not TLS: padding ends within the first packets with the end command.
TEST(Vision, PlainTrafficEndsPadding) {
    TrafficState ts(kUser);
    VisionEncoder w(ts, ts.outbound);
    TrafficState rs(kUser);
    VisionDecoder r(rs, rs.inbound);
    Bytes sent, got;
    // The budget falls from 8 by one a write, so the seventh write reaches 1 and carries the end
    // command. The last three go out without blocks and must still decode unchanged.
    for (int i = 0; i < 10; ++i) {
        Bytes d(100, static_cast<uint8_t>('a' + i));
        sent.insert(sent.end(), d.begin(), d.end());
        Bytes o = r.decode(w.encode({d}));
        got.insert(got.end(), o.begin(), o.end());
    }
    EXPECT_FALSE(ts.outbound.isPadding);
    EXPECT_FALSE(ts.outbound.writerDirect);
    EXPECT_FALSE(rs.inbound.withinPadding);
    EXPECT_EQ(got, sent);
    // A new encoder on an unused side still pads and sends the id, so the padding length sits at
    // offsets 19 and 20.
    Bytes empty = VisionEncoder(ts, ts.inbound).encode({Bytes()});
    EXPECT_EQ(empty.size(), 16u + 5 + (empty[16 + 3] << 8 | empty[16 + 4]));
}

}  // namespace
}  // namespace ovrin::proxy::vless
