// The server's VLESS parsers and Vision codec on byte strings written out by
// hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "reality-server/vision.hpp"
#include "reality-server/vless.hpp"

namespace ovrin::reality::vless {
namespace {

using base::Bytes;

// Feeds hand-written bytes to the request and frame parsers, to the Unpadder that strips Vision
// padding and to the Padder that adds it, and checks results as well as refusals. Small builders
// make the input: request headers, padding blocks and TLS records. In the other direction blocks()
// takes the padder's output apart, so a test can look at each block's command, content and padding
// length. Padder and Filter carry state from one write to the next, so the order of calls within a
// test matters.
Bytes id() {
    return *base::hexDecode("0f8e4a2c1b3d4e5f8a9b0c1d2e3f4a5b");
}

// Layout: byte 0 is the version, 1 to 16 the id, 17 the addons length, then the addons and `rest`.
// The length is taken from the list, so a test that adds addons afterwards has to set byte 17
// itself.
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
    // req wrote 0 here because its addons list was empty. The flow field is 18 bytes: tag, length
    // and 16 characters.
    b[17] = static_cast<uint8_t>(flow.size());
    b.insert(b.end(), flow.begin(), flow.end());
    b.insert(b.end(), {1, 0, 80, 1, 1, 2, 3, 4, 'G', 'E', 'T'});
    auto r = parseRequest(b);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->first.flow, "xtls-rprx-vision");
    EXPECT_EQ((*r)->first.command, 1);
    EXPECT_EQ((*r)->first.host, "1.2.3.4");
    EXPECT_EQ((*r)->first.port, 80);
    // The reported length stops before the three payload bytes, which is how a caller finds where
    // the payload begins.
    EXPECT_EQ((*r)->second, b.size() - 3);
    EXPECT_EQ(Bytes((*r)->first.user.begin(), (*r)->first.user.end()), id());

    // Address type 2 is a name with a length byte in front. The port is big-endian: 0x01bb is 443.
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
    // 1 version byte, 16 of id, 1 addons length and 1 command make 19.
    EXPECT_EQ((*mux)->second, 19u) << "Mux carries no address";

    // Other addons fields are skipped.
    auto seed = parseRequest(req({0x12, 2, 9, 9}, {1, 0, 80, 1, 1, 2, 3, 4}));
    ASSERT_TRUE(seed && *seed);
    EXPECT_EQ((*seed)->first.flow, "");

    // The last address byte is missing. The result itself holds a value and only the optional
    // inside is empty, which means "read more"; a refusal leaves the outer result false, as in the
    // loop below.
    EXPECT_FALSE(*parseRequest(req({}, {1, 0, 80, 1, 1, 2})));
    EXPECT_FALSE(*parseRequest(Bytes{0, 1, 2}));
    // In order: a wrong version, refused from its single byte without waiting for more; command 4;
    // address type 9; an addons field claiming 5 bytes where 1 is left; and a name of length zero.
    for (const Bytes& bad :
         {Bytes{1}, req({}, {4}), req({}, {1, 0, 80, 9, 1, 2, 3, 4}),
          req({0x0a, 5, 'a'}, {1, 0, 80, 1, 1, 2, 3, 4}), req({}, {1, 0, 80, 2, 0})})
        EXPECT_FALSE(parseRequest(bad)) << base::hexEncode(bad);
}

TEST(VlessServer, XudpFrames) {
    // New: session 0, status 1, option 1, UDP to 10.0.0.1:5000, global id, data "hi".
    Bytes first{0, 20, 0, 0, 1, 1, 2, 0x13, 0x88, 1, 10, 0,   0,
                1, 1,  2, 3, 4, 5, 6, 7,    8,    0, 2,  'h', 'i'};
    // The metadata length of 20 is 2 for the session, 1 each for status, option and network, 2 for
    // the port, 1 for the address type, 4 for the address and 8 for the global id. With both
    // length fields and the data the frame is 26 bytes.
    auto f = parseFrame(first);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->second, first.size());
    EXPECT_EQ((*f)->first.status, 1);
    EXPECT_EQ((*f)->first.address->host, "10.0.0.1");
    EXPECT_EQ((*f)->first.address->port, 5000);
    EXPECT_TRUE((*f)->first.hasGlobalId);
    EXPECT_EQ((*f)->first.globalId[7], 8);
    EXPECT_EQ(*(*f)->first.data, (Bytes{'h', 'i'}));

    // Four bytes of metadata leave no room for an address. Option 1 still announces data, so a
    // length and one byte follow.
    auto keep = parseFrame(Bytes{0, 4, 0, 0, 2, 1, 0, 1, 'x'});
    ASSERT_TRUE(keep && *keep);
    EXPECT_FALSE((*keep)->first.address);
    // With option 0 the frame ends at its metadata, and no data length is awaited.
    auto alive = parseFrame(Bytes{0, 4, 0, 0, 4, 0});
    ASSERT_TRUE(alive && *alive);
    EXPECT_FALSE((*alive)->first.data);

    // One data byte short is incomplete, whereas a metadata length of 2 can't hold session, status
    // and option and is an error at once.
    EXPECT_FALSE(*parseFrame(Bytes(first.begin(), first.end() - 1)));
    EXPECT_FALSE(parseFrame(Bytes{0, 2, 0, 0}));

    // Metadata length 12: the same fields as in a new frame, but without the 8 bytes of global id.
    EXPECT_EQ(answerFrame(*base::AddrPort::parse("8.8.4.4:53"), Bytes{'o', 'k'}),
              (Bytes{0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 8, 8, 4, 4, 0, 2, 'o', 'k'}));
}

Id user() {
    Id u{};
    Bytes b = id();
    std::copy(b.begin(), b.end(), u.begin());
    return u;
}

// A padding block: command, content length, padding length, content, zeros.
Bytes block(uint8_t cmd, std::string_view content, size_t pad) {
    // The zero fill already supplies the padding, so only header and content are written over it.
    // Lengths are big-endian: a padding of 900 becomes 3 and 132.
    Bytes b(5 + content.size() + pad, 0);
    b[0] = cmd;
    b[1] = static_cast<uint8_t>(content.size() >> 8);
    b[2] = static_cast<uint8_t>(content.size());
    b[3] = static_cast<uint8_t>(pad >> 8);
    b[4] = static_cast<uint8_t>(pad);
    std::copy(content.begin(), content.end(), b.begin() + 5);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(VisionServer, UnpadsAcrossSplitReads) {
    // The third block has neither content nor padding, so a bare header must be taken in stride
    // too. Id and blocks come to 49 bytes.
    Bytes end =
        cat({id(), block(0, "abc", 4), block(0, "de", 1), block(0, "", 0), block(1, "f", 2)});
    Bytes in = cat({end, text("tail")});
    // Every split into two reads, and one byte per read.
    for (size_t k = 0; k <= in.size(); ++k) {
        Unpadder u(user());
        Bytes out;
        ASSERT_TRUE(u.decode(std::span(in).first(k), out));
        // done() has to wait for the last padding byte: after 47 of the 49 bytes the "f" has been
        // read, but two zeros are still to come.
        EXPECT_EQ(u.done(), k >= end.size()) << k;
        ASSERT_TRUE(u.decode(std::span(in).subspan(k), out));
        EXPECT_EQ(out, text("abcdeftail")) << "split at " << k;
        EXPECT_TRUE(u.done());
        EXPECT_FALSE(u.direct());
    }
    Unpadder u(user());
    Bytes out;
    // After step i the decoder has seen i + 1 bytes, so each header field is also split between
    // reads.
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_TRUE(u.decode(std::span(in).subspan(i, 1), out));
        EXPECT_EQ(u.done(), i + 1 >= end.size()) << i;
    }
    EXPECT_EQ(out, text("abcdeftail"));
}

TEST(VisionServer, DirectCommandPassThroughAndRefusal) {
    Unpadder d(user());
    Bytes out;
    // The direct command's block ends padding; what follows is passed on.
    ASSERT_TRUE(d.decode(cat({id(), block(0, "", 900), block(2, "hi", 3), text("raw")}), out));
    EXPECT_TRUE(d.done());
    EXPECT_TRUE(d.direct());
    // "raw" arrived in the same read as the block and still comes out, without the three padding
    // bytes before it.
    EXPECT_EQ(out, text("hiraw"));

    // Not beginning with the id: unchanged, also when a prefix of it came alone.
    Bytes u = id();
    Bytes plain = cat({Bytes(u.begin(), u.begin() + 5), text("GET / HTTP/1.1\r\n")});
    Unpadder p(user());
    out.clear();
    ASSERT_TRUE(p.decode(std::span(plain).first(5), out));
    // Five matching bytes don't settle whether the id follows, so they are held back. Once the
    // sixth differs they must come out ahead of the new bytes, or the stream would lose its start.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(p.done());
    ASSERT_TRUE(p.decode(std::span(plain).subspan(5), out));
    EXPECT_EQ(out, plain);
    EXPECT_TRUE(p.done());
    EXPECT_FALSE(p.direct());

    // An unknown command, in the first block or a later one.
    for (const Bytes& bad :
         {cat({id(), block(3, "x", 0)}), cat({id(), block(0, "ok", 1), block(0xff, "", 0)})}) {
        Unpadder u(user());
        Bytes o;
        EXPECT_FALSE(u.decode(bad, o)) << base::hexEncode(bad);
    }
}

// The blocks of what the padder wrote, checked for zero padding.
struct Block {
    uint8_t cmd = 0;
    Bytes content;
    size_t pad = 0;
};
// Expects whole blocks in `b`, which is one write's output. Pass withId only for a Padder's first
// write, where the 16 id bytes precede the first block.
std::vector<Block> blocks(const Bytes& b, bool withId) {
    size_t at = 0;
    if (withId) {
        EXPECT_TRUE(b.size() >= 16 && std::equal(b.begin(), b.begin() + 16, id().begin()));
        at = 16;
    }
    std::vector<Block> out;
    while (at < b.size()) {
        // ADD_FAILURE doesn't leave the function, so the break is needed to keep from reading past
        // the end. The same goes for the length check below.
        if (b.size() - at < 5) {
            ADD_FAILURE() << "a short block header";
            break;
        }
        Block k;
        k.cmd = b[at];
        size_t c = size_t{b[at + 1]} << 8 | b[at + 2];
        k.pad = size_t{b[at + 3]} << 8 | b[at + 4];
        at += 5;
        if (b.size() - at < c + k.pad) {
            ADD_FAILURE() << "a block longer than the write";
            break;
        }
        k.content.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + c));
        at += c;
        EXPECT_TRUE(std::all_of(b.begin() + static_cast<long>(at),
                                b.begin() + static_cast<long>(at + k.pad),
                                [](uint8_t x) { return x == 0; }));
        at += k.pad;
        out.push_back(std::move(k));
    }
    return out;
}

// Gives each write an output of its own, while the padder's state carries over to the next call.
Bytes padded(Padder& p, const Bytes& data) {
    Bytes out;
    p.encode(data, out);
    return out;
}

TEST(VisionServer, PadsWithTheIdInTheFirstBlockOnly) {
    Filter f;
    Padder p(user(), f);
    // An empty first write still yields the id and one block. It also uses the id up, which is why
    // the later calls pass false.
    auto first = blocks(padded(p, {}), true);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].cmd, 0);
    EXPECT_TRUE(first[0].content.empty());
    EXPECT_GE(first[0].pad, 900u);
    EXPECT_LT(first[0].pad, 1400u);

    // Long padding below 900 bytes of content, short above; within 8171 in all.
    struct Case {
        // Long padding brings content and padding together to 900 up to 1399 bytes: 5 bytes get
        // 895 to 1394. For 8000 bytes the cap leaves 8171 - 8000 = 171, hence the exclusive bound
        // 172.
        size_t len, minPad, maxPad;  // [minPad, maxPad)
    } cases[] = {{5, 895, 1395}, {899, 1, 501}, {1000, 0, 256}, {8000, 0, 172}};
    for (const Case& c : cases) {
        Bytes data(c.len, 'x');
        auto b = blocks(padded(p, data), false);
        ASSERT_EQ(b.size(), 1u) << c.len;
        EXPECT_EQ(b[0].cmd, 0);
        EXPECT_EQ(b[0].content, data);
        EXPECT_GE(b[0].pad, c.minPad) << c.len;
        EXPECT_LT(b[0].pad, c.maxPad) << c.len;
    }
    EXPECT_TRUE(p.padding());
}

// A ServerHello record: the suite, and TLS 1.3's supported_versions or not.
Bytes serverHello(uint16_t suite, bool tls13) {
    Bytes body{2, 0, 0, 0, 3, 3};
    body.resize(body.size() + 32, 0xaa);  // random
    body.push_back(32);
    body.resize(body.size() + 32, 0xbb);  // session id
    body.insert(body.end(), {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite), 0});
    // Both variants carry an extension, so the answer has to come from its type and not from there
    // being one.
    Bytes ext =
        tls13 ? Bytes{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04} : Bytes{0xff, 0x01, 0x00, 0x01, 0};
    body.insert(body.end(), {0, static_cast<uint8_t>(ext.size())});
    body.insert(body.end(), ext.begin(), ext.end());
    // One byte is enough for either length: with the six-byte extension the body is 82 bytes, and
    // the handshake length leaves out its own 4-byte header, giving 78.
    body[3] = static_cast<uint8_t>(body.size() - 4);
    Bytes rec{0x16, 3, 3, 0, static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

// `n` leaves out the 5-byte record header, so appData(8000) is 8005 bytes long.
Bytes appData(size_t n) {
    Bytes r{0x17, 3, 3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    r.resize(r.size() + n, 0x5a);
    return r;
}

TEST(VisionServer, InnerTlsEndsPaddingAtItsFirstApplicationData) {
    const Bytes clientHello{0x16, 3, 1, 0, 4, 1, 0, 0, 0};
    struct Case {
        // Command 2 takes both TLS 1.3 and one of the suites 0x1301 to 0x1304. Failing either,
        // padding ends with command 1 and no direct copy.
        uint16_t suite;
        bool tls13;
        uint8_t end;  // the last block's command
    } cases[] = {{0x1301, true, 2}, {0x1302, true, 2}, {0x1303, true, 2}, {0x1304, true, 2},
                 {0x1305, true, 1}, {0xc02f, true, 1}, {0x1301, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.suite << " tls13 " << c.tls13);
        Filter f;
        Padder p(user(), f);
        // The hello travels from client to server and so doesn't pass through this padder; the
        // filter has to be given it directly.
        f.inspect(clientHello);  // as the reader sees it
        (void)padded(p, {});
        auto hello = blocks(padded(p, serverHello(c.suite, c.tls13)), false);
        ASSERT_EQ(hello.size(), 1u);
        EXPECT_EQ(hello[0].cmd, 0);
        // An incomplete record is still handshake.
        Bytes part = appData(16);
        // The header announces 16 bytes but only 5 of them are there.
        part.resize(10);
        EXPECT_EQ(blocks(padded(p, part), false).at(0).cmd, 0);
        EXPECT_TRUE(p.padding());

        auto data = blocks(padded(p, cat({appData(100), appData(20)})), false);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].cmd, c.end);
        EXPECT_FALSE(p.padding());
        EXPECT_EQ(p.direct(), c.end == 2);
    }
}

TEST(VisionServer, LongWritesAreCutAtRecordStarts) {
    Filter f;
    Padder p(user(), f);
    (void)padded(p, {});
    (void)padded(p, serverHello(0x1301, true));
    // Three records of 8005 bytes. Two don't fit in a block of at most 8171, so each gets its own.
    Bytes data = cat({appData(8000), appData(8000), appData(8000)});
    auto b = blocks(padded(p, data), false);
    ASSERT_EQ(b.size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i].content.size(), 8005u);
        EXPECT_LE(b[i].content.size() + b[i].pad, 8171u);
        // The receiver passes on whatever follows a direct block as it is, so an earlier block
        // saying so would turn the next block's header into content.
        EXPECT_EQ(b[i].cmd, i == 2 ? 2 : 0) << "only the last block says direct";
        joined.insert(joined.end(), b[i].content.begin(), b[i].content.end());
    }
    EXPECT_EQ(joined, data);

    // No record start to cut at: 4096 bytes.
    Filter g;
    Padder q(user(), g);
    Bytes plain(9000, 'x');
    auto c = blocks(padded(q, plain), true);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].content.size(), 4096u);
    EXPECT_EQ(c[1].content.size(), 9000u - 4096);
}

TEST(VisionServer, PlainTrafficEndsPaddingWhenInspectionRunsOut) {
    Filter f;
    Padder p(user(), f);
    (void)padded(p, {});
    // Eight packets to inspect: the seventh write leaves one and ends padding,
    // the rest of that write going unpadded.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(blocks(padded(p, text("ping")), false).at(0).cmd, 0);
    Bytes last(9000, 'y');
    Bytes out = padded(p, last);
    // Only the first block is cut out, since blocks() would read the unpadded rest as headers. Its
    // size is 5 header bytes, 4096 of content and the padding length from bytes 3 and 4.
    auto b = blocks(Bytes(out.begin(), out.begin() + 5 + 4096 + (out[3] << 8 | out[4])), false);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cmd, 1);
    EXPECT_EQ(Bytes(out.end() - (9000 - 4096), out.end()), Bytes(9000 - 4096, 'y'));
    EXPECT_FALSE(p.padding());
    EXPECT_FALSE(p.direct());
}

}  // namespace
}  // namespace ovrin::reality::vless
