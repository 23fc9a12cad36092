// Allowed-IPs routing: a binary trie per address family mapping prefixes to a
// peer. Lookup is longest-prefix match; inserting a prefix that another peer
// holds moves it (a prefix belongs to one peer only).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/netip.hpp"

namespace ovrin::wg {

template <typename T>
class AllowedIps {
  public:
    // Host bits are cleared before insertion.
    void insert(const base::Prefix& p, T value) {
        Node* n = rootOf(p.addr());
        auto bytes = bytesOf(p.addr());
        for (int i = 0; i < p.bits(); ++i) {
            auto& child = n->child[bit(bytes, i)];
            if (!child) child = std::make_unique<Node>();
            n = child.get();
        }
        n->value = value;
        n->set = true;
    }

    // The value of the longest prefix holding the address (an IPv4-mapped
    // address is looked up as IPv4), or T{} when none.
    T lookup(const base::Addr& a) const {
        const Node* n = rootOf(a);
        auto bytes = bytesOf(a);
        int len = a.is4() || a.is4In6() ? 32 : 128;
        T best{};
        for (int i = 0;; ++i) {
            if (n->set) best = n->value;
            if (i == len) break;
            n = n->child[bit(bytes, i)].get();
            if (!n) break;
        }
        return best;
    }

    // Raw lookup over network-order address bytes (4 or 16), for the data path.
    T lookup(const uint8_t* addr, int len) const {
        const Node* n = len == 4 ? &v4_ : &v6_;
        int bits = len * 8;
        T best{};
        for (int i = 0;; ++i) {
            if (n->set) best = n->value;
            if (i == bits) break;
            n = n->child[(addr[i >> 3] >> (7 - (i & 7))) & 1].get();
            if (!n) break;
        }
        return best;
    }

    void removeValue(T value) {
        prune(v4_, value);
        prune(v6_, value);
    }

    // Visits every prefix with its value, IPv4 first, in trie order.
    void forEach(const std::function<void(const base::Prefix&, T)>& f) const {
        std::array<uint8_t, 16> b{};
        walk(v4_, b, 0, true, f);
        b = {};
        walk(v6_, b, 0, false, f);
    }

    void clear() {
        v4_ = Node{};
        v6_ = Node{};
    }

  private:
    struct Node {
        std::unique_ptr<Node> child[2];
        T value{};
        bool set = false;
    };

    static std::span<const uint8_t> bytesOf(const base::Addr& a) {
        const auto& b = a.as16();
        if (a.is4() || a.is4In6()) return std::span(b).subspan(12, 4);
        return std::span(b);
    }
    static int bit(std::span<const uint8_t> b, int i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }
    Node* rootOf(const base::Addr& a) { return a.is4() ? &v4_ : &v6_; }
    const Node* rootOf(const base::Addr& a) const { return a.is4() || a.is4In6() ? &v4_ : &v6_; }

    // Returns true when the node holds nothing any more and can be dropped.
    static bool prune(Node& n, T value) {
        if (n.set && n.value == value) {
            n.set = false;
            n.value = T{};
        }
        for (auto& c : n.child)
            if (c && prune(*c, value)) c.reset();
        return !n.set && !n.child[0] && !n.child[1];
    }

    static void walk(const Node& n, std::array<uint8_t, 16>& b, int depth, bool v4,
                     const std::function<void(const base::Prefix&, T)>& f) {
        if (n.set) {
            base::Addr a = v4 ? base::Addr::v4({b[0], b[1], b[2], b[3]}) : base::Addr::v6(b);
            f(base::Prefix(a, depth), n.value);
        }
        for (int k = 0; k < 2; ++k) {
            if (!n.child[k]) continue;
            if (k) b[depth >> 3] |= uint8_t(0x80 >> (depth & 7));
            walk(*n.child[k], b, depth + 1, v4, f);
            if (k) b[depth >> 3] &= uint8_t(~(0x80 >> (depth & 7)));
        }
    }

    Node v4_, v6_;
};

}  // namespace ovrin::wg
