// The untrusted side of the WireGuard machine: two machines with each other
// as peers, and datagrams between them XORed with the next bytes of the input
// first, so the fuzzer reaches each message's checks with bytes that are
// mostly genuine (a zero mask passes a message through). Built twice: the
// handshake messages masked (initiation, response, cookie reply when the
// input's first byte puts B under load), or (FUZZ_WG_OPEN) a genuine
// handshake and then data messages masked. What is left of the input B opens
// raw, in a batch.
#include <cstdlib>
#include <cstring>

#include "wg/crypto.hpp"
#include "wg/machine.hpp"

using namespace ovrin::wg;

namespace {

struct Side {
    Key priv = generatePrivate();
    Machine m;
};

Endpoint endpoint(uint8_t last) {
    Endpoint e;
    e.family = 4;
    e.port = 51820;
    e.addr = {192, 0, 2, last};
    return e;
}

void pair(Side& a, Side& b, Now now, Actions& out) {
    for (auto [self, other, last] : {std::tuple{&a, &b, uint8_t(2)}, {&b, &a, uint8_t(1)}}) {
        DeviceConfig cfg;
        cfg.privateKey = self->priv;
        PeerConfig p;
        p.publicKey = publicOf(other->priv);
        p.endpoint = endpoint(last);
        p.replaceAllowedIps = true;
        p.allowedIps = {*ovrin::base::Prefix::parse("0.0.0.0/0")};
        cfg.peers = {p};
        self->m.apply(cfg, now, out);
    }
}

struct Input {
    const uint8_t* p;
    size_t n;
    // XORs the next bytes of the input into d (as far as they go).
    void mask(std::vector<uint8_t>& d) {
        size_t k = std::min(n, d.size());
        for (size_t i = 0; i < k; ++i) d[i] ^= p[i];
        p += k;
        n -= k;
    }
};

// Delivers every datagram in `in` to `to`, masked, and gathers what it answers.
void deliver(Machine& to, Actions& in, Actions& out, Input& input, Now now, uint8_t from) {
    for (auto& d : in.send) {
        input.mask(d.bytes);
        std::vector<uint8_t> buf(kHeadroom + d.bytes.size() + kTailroom);
        std::memcpy(buf.data() + kHeadroom, d.bytes.data(), d.bytes.size());
        Packet pk{buf.data(), buf.size(), kHeadroom, d.bytes.size(), endpoint(from)};
        // What is delivered lies inside the datagram's buffer.
        if (to.open(pk, now, out) == OpenResult::Deliver && pk.off + pk.len > buf.size())
            std::abort();
    }
    in.send.clear();
}

// An IP packet to 10.0.0.1, sealed by `from` (which may first start a handshake).
void sealOne(Machine& from, Now now, Actions& out) {
    std::vector<uint8_t> buf(kHeadroom + 60 + kTailroom);
    uint8_t* ip = buf.data() + kHeadroom;
    ip[0] = 0x45;
    ip[3] = 60;
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 10, ip[15] = 2;
    ip[16] = 10, ip[19] = 1;
    Packet pk{buf.data(), buf.size(), kHeadroom, 60, {}};
    if (from.seal(pk, now, out) == SealResult::Sent)
        out.send.push_back({pk.ep, {pk.buf + pk.off, pk.buf + pk.off + pk.len}});
}

// B opens the rest of the input raw, up to 8 datagrams in one batch, each
// length from one byte of the input.
void openRaw(Machine& m, Input& input, Now now) {
    std::vector<std::vector<uint8_t>> bufs;
    while (input.n > 0 && bufs.size() < 8) {
        size_t len = std::min<size_t>(input.p[0], input.n - 1);
        bufs.emplace_back(kHeadroom + len + kTailroom);
        std::memcpy(bufs.back().data() + kHeadroom, input.p + 1, len);
        input.p += len + 1;
        input.n -= len + 1;
    }
    std::vector<Packet> pkts;
    for (auto& buf : bufs)
        pkts.push_back(
            {buf.data(), buf.size(), kHeadroom, buf.size() - kHeadroom - kTailroom, endpoint(1)});
    std::vector<OpenResult> res(pkts.size());
    Actions out;
    m.openBatch(pkts, now, out, res);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    Input input{data + 1, size - 1};
    Side a, b;
    Now now{1'000 * kSecond, 1'700'000'000 * kSecond};
    Actions ab, ba;
    pair(a, b, now, ab);
    ab.send.clear();
    // Under load B answers an initiation with a cookie reply first.
    b.m.setUnderLoad(mode & 1);
    sealOne(a.m, now, ab);  // the initiation
#ifdef FUZZ_WG_OPEN
    // A genuine handshake; then A's data messages, masked, and raw datagrams.
    Input none{nullptr, 0};
    Input& hs = none;
#else
    Input& hs = input;
#endif
    for (int round = 0; round < 4 && (!ab.send.empty() || !ba.send.empty()); ++round) {
        deliver(b.m, ab, ba, hs, now, 1);
        deliver(a.m, ba, ab, hs, now, 2);
        now.mono += kRekeyTimeout + 1;
        a.m.tick(now, ab);
        if (mode & 2) sealOne(a.m, now, ab);
    }
#ifdef FUZZ_WG_OPEN
    for (int i = 0; i < 1 + (mode >> 4); ++i) sealOne(a.m, now, ab);
    deliver(b.m, ab, ba, input, now, 1);
#endif
    openRaw(b.m, input, now);
    return 0;
}
