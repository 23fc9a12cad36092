// The sans-IO packet stack: packets and `now` in; packets (to a Sink),
// connection events (to Events) and timer deadlines out. It owns the TCP
// connection table, the UDP flow table and the reassembly table, and never
// touches a device, a clock or a thread: the driver (stack.cpp) serialises
// every call.
//
// Bounds: a TCP connection holds at most `window` bytes received (in order
// and out of order together, at most 1024 held ranges) and kSendBuffer bytes
// queued to send; a flow at most 1024 datagrams; reassembly 64 packets of at
// most 64 KiB; at most 65535 handshakes pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "stack/buffer.hpp"
#include "stack/counters.hpp"
#include "stack/wire.hpp"

namespace ovrin::stack {

using Time = base::SteadyTime;
using Ms = std::chrono::milliseconds;

inline constexpr Ms kTick{100};
// The receive window: a connection's data in flight from the application
// while the handler is slow to read. In-order data is acknowledged once
// kAckBytes of it are unacknowledged, or within a tick.
inline constexpr uint32_t kWindow = 1048576, kAckBytes = 65536;
inline constexpr size_t kSendBuffer = 1048576;
inline constexpr size_t kMaxHeld = 1024, kMaxSacked = 1024;
inline constexpr uint32_t kMaxOpening = 65535;
inline constexpr size_t kFlowQueue = 1024;

class Sink {
  public:
    virtual ~Sink() = default;
    // One IP packet: head (IP and transport headers) followed by payload.
    // With gsoSize, a TCP packet larger than the MTU for a device that cuts
    // it into segments of gsoSize payload bytes; its checksum field holds
    // the pseudo-header sum only, as such devices expect.
    virtual void send(std::span<const uint8_t> head, const Payload& payload, uint16_t gsoSize) = 0;
};

struct Tcb;
struct UdpFlow;
struct Socket;

class Events {
  public:
    virtual ~Events() = default;
    // A handshake completed: the connection is the application's to use
    // until it calls tcpRelease.
    virtual void tcpAccepted(Tcb& c) = 0;
    // Data, the peer's FIN or the end arrived: wake readers.
    virtual void tcpReadable(Tcb& c) = 0;
    // Room to queue more, or the end: wake writers.
    virtual void tcpWritable(Tcb& c) = 0;
    // A new flow: it is the application's until it calls udpRelease.
    virtual void udpFlow(UdpFlow& f) = 0;
    virtual void udpReadable(UdpFlow& f) = 0;
    // A datagram for a client socket arrived, or the socket was closed.
    virtual void socketReadable(Socket& s) = 0;
};

// One TCP connection. The fields follow the connection's protocol state; the
// application sees it only through Core's tcp* calls.
struct Tcb {
    Flow flow;
    uint8_t ip[kIp6Header];
    uint8_t ipSize = 0;
    uint32_t mss = 0, window = 0;
    uint8_t sndShift = 0, rcvShift = 0;
    bool sack = false, stamps = false;
    uint32_t stampBase = 0, stampSent = 0, stamp = 0;

    bool established = false, closed = false, appHeld = false, inTable = true;
    bool dialing = false;  // a client connection whose SYN-ACK is awaited
    bool doomed = false;   // freed when the current call returns
    std::optional<base::Error> err;

    // Receive side: `rcv` holds the unread bytes from `rcvBase` and the held
    // out-of-order data beyond them.
    uint32_t rcvNxt = 0, rcvAcked = 0, rcvAdvertised = 0, rcvLen = 0;
    bool rcvFin = false, rcvEnds = false;
    uint32_t rcvEnd = 0, rcvLast = 0;
    std::vector<std::pair<uint32_t, uint32_t>> rcvHeld;  // sorted [seq, end)
    PagedBuffer rcv;

    // Send side: `snd` holds every byte from `sndBase` on.
    uint32_t sndUna = 0, sndNxt = 0, sndWnd = 0, sndBase = 0;
    size_t sndLen = 0;  // bytes in snd
    bool sndFin = false, finQueued = false, writerWaiting = false;
    PagedBuffer snd;

    uint32_t dupAcks = 0, cwnd = 0, ssthresh = 0;
    std::vector<std::pair<uint32_t, uint32_t>> sacked;
    bool recovering = false;
    uint32_t recover = 0, lost = 0, resent = 0;
    std::optional<Time> headAt;

    uint32_t timed = 0;
    std::optional<Time> timedAt;
    Ms srtt{0}, rttvar{0};
    bool rttKnown = false;
    uint32_t stalled = 0, retransmitTicks = 3, retransmits = 0, lostTicks = 0;
    bool lingered = false;

    // Timer wheel links.
    bool armed = false;
    uint64_t due = 0;
    Tcb *prev = nullptr, *next = nullptr;

    void* user = nullptr;  // the driver's endpoint

    Tcb(PagePool& pool) : rcv(pool), snd(pool) {}
    bool dead() const { return err.has_value(); }
};

struct UdpFlow {
    Endpoint src;  // the application
    Endpoint dst;  // the first datagram's destination
    struct Item {
        Endpoint to;
        std::vector<uint8_t> data;
    };
    std::deque<Item> queue;
    bool closed = false, appHeld = true, inTable = true;
    void* user = nullptr;
};

// A client UDP socket: one ephemeral port on every local address.
struct Socket {
    uint16_t port = 0;
    struct Item {
        Endpoint from;
        std::vector<uint8_t> data;
    };
    std::deque<Item> queue;
    bool closed = false;
    void* user = nullptr;
};

class Core {
  public:
    struct Options {
        uint32_t mtu = 1500;
        bool verify = false;
        bool refuseIPv6 = false;
        // Without a handler TCP SYNs are refused and UDP datagrams dropped.
        bool handler = true;
        // Random 32-bit values (sequence numbers, timestamps, identifications).
        std::function<uint32_t()> random;
        // The stack's own addresses, for client use (dialing, sockets).
        std::vector<IP> addresses;
        // The Sink takes TCP packets of up to this many bytes and segments
        // them itself (0: none larger than the MTU); see also allowLarge.
        uint32_t gsoMax = 0;
        // Debug messages (a full flow queue), when wanted.
        std::function<void(const std::string&)> debug;
    };

    Core(const Options& o, Sink& sink, Events& events, Time start);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // One packet read from the device.
    void input(std::span<const uint8_t> packet, Time now);
    // Runs the timers due by now.
    void advance(Time now);
    // When advance should next be called; none while no timer is armed.
    std::optional<Time> nextDeadline() const;
    // Resets every connection and ends every flow.
    void close(Time now);
    bool closed() const { return closed_; }

    // The application's face of a TCP connection.
    size_t tcpRead(Tcb& c, std::span<uint8_t> out, Time now);
    // Bytes of room in the send queue.
    size_t tcpRoom(const Tcb& c) const;
    // Queues as much of data as fits and sends what the windows allow;
    // returns the bytes taken.
    size_t tcpWrite(Tcb& c, std::span<const uint8_t> data, Time now);
    // A FIN after the queued data.
    void tcpShutdown(Tcb& c, Time now);
    // The application is done reading and writing (see TcpConn::close).
    void tcpClose(Tcb& c, bool writerBlocked, Time now);
    void tcpReset(Tcb& c, Time now);
    // The application forgets the connection.
    void tcpRelease(Tcb& c);
    // Client use: a connection from one of the stack's addresses to remote;
    // the SYN is sent, and Events tell when it is established (or dead). The
    // application holds it until tcpRelease.
    base::Result<Tcb*> tcpDial(const Endpoint& remote, Time now);
    // Client use: a socket on an ephemeral port of every address.
    base::Result<Socket*> udpOpen();
    base::Status socketSend(Socket& s, std::span<const uint8_t> payload, const Endpoint& to);
    bool socketPop(Socket& s, Socket::Item& out);
    // Unregisters and frees the socket.
    void socketClose(Socket& s);

    // The application's face of a UDP flow.
    bool udpPop(UdpFlow& f, UdpFlow::Item& out);
    base::Status udpSend(UdpFlow& f, std::span<const uint8_t> payload,
                         const std::optional<Endpoint>& from);
    void udpRecycle(std::vector<uint8_t>&& buf);
    void udpClose(UdpFlow& f);
    void udpRelease(UdpFlow& f);

    // From now on the Sink takes TCP packets of up to `bytes` (Options::gsoMax).
    void allowLarge(uint32_t bytes) { o_.gsoMax = bytes; }

    const Counters& counters() const { return counters_; }
    size_t connections() const { return conns_.size(); }
    uint32_t opening() const { return opening_; }
    const PagePool& pool() const { return pool_; }

    // For tests: the connection of a flow.
    Tcb* find(const Flow& f);

  private:
    // Packets.
    void ip(const Packet& p);
    void icmp(const Packet& p);
    void udp(const Packet& p);
    void portUnreachable(const Packet& p);
    base::Status sendUdp(const Endpoint& from, const Endpoint& to,
                         std::span<const uint8_t> payload);
    // Writes header + payload, in fragments when larger than the MTU.
    base::Status write(std::span<uint8_t> head, size_t ipLen, const Payload& payload);
    void emit(std::span<const uint8_t> head, const Payload& payload, uint16_t gsoSize = 0);
    uint32_t nextId(const IP& dst);

    // TCP (tcp.cpp).
    void tcpInput(const Packet& p);
    void refuse(const Packet& p, const uint8_t* tcp, size_t dataLen);
    // A connection of `flow` (source: the other end) with its send state set.
    Tcb* newTcb(const Flow& flow);
    void accept(const Packet& p, const uint8_t* tcp, size_t hl);
    bool segment(Tcb& c, const Packet& p, const uint8_t* tcp, size_t hl);
    void synchronize(Tcb& c, const uint8_t* tcp, size_t hl);
    void processAck(Tcb& c, uint32_t ack, uint32_t wnd, const uint8_t* opts, size_t optLen,
                    bool hasData);
    void receive(Tcb& c, uint32_t seq, std::span<const uint8_t> data, bool fin);
    void hold(Tcb& c, uint32_t seq, std::span<const uint8_t> data);
    void mergeSack(Tcb& c, uint32_t a, uint32_t b);
    void rttSample(Tcb& c);
    uint32_t pipe(const Tcb& c) const;
    uint32_t room(const Tcb& c) const;
    void output(Tcb& c);
    void retransmitLost(Tcb& c);
    void retransmitRange(Tcb& c, uint32_t a, uint32_t b);
    void sendData(Tcb& c, uint32_t seq, uint32_t len, uint8_t flags);
    void sendSyn(Tcb& c);
    void sendAck(Tcb& c);
    void sendControl(Tcb& c, uint32_t seq, uint8_t flags);
    size_t buildHeader(Tcb& c, uint8_t* out, uint32_t seq, uint8_t flags, const uint8_t* opts,
                       size_t optLen, bool syn);
    void sendSegment(Tcb& c, uint8_t* head, size_t headLen, const Payload& payload,
                     uint16_t gsoSize = 0);
    void releaseAcked(Tcb& c);
    void enterRecovery(Tcb& c, uint32_t lostEnd, bool timeout);
    void tick(Tcb& c);
    void abort(Tcb& c, const base::Error& e);
    void resetConn(Tcb& c);
    void remove(Tcb& c);
    void maybeEnd(Tcb& c);
    void freeIfDone(Tcb& c);
    void reap();
    void shrink(Tcb& c, uint32_t seq, uint32_t mtu);
    const IP* localFor(const IP& remote) const;
    bool ours(const IP& a) const;
    std::string addressList() const;
    void wakeWriter(Tcb& c);
    void icmpToTcp(std::span<const uint8_t> inner, std::optional<uint32_t> mtu);

    // Timers.
    void arm(Tcb& c, uint32_t ticks);
    void disarm(Tcb& c);
    uint64_t tickOf(Time t) const;

    Options o_;
    Sink& sink_;
    Events& events_;
    Time start_, now_;
    bool closed_ = false;
    bool stamps_;
    Counters counters_;
    PagePool pool_;
    std::unordered_map<Flow, Tcb*, FlowHash> conns_;
    std::unordered_map<Endpoint, UdpFlow*, EndpointHash> flows_;
    std::unordered_map<Endpoint, Socket*, EndpointHash> sockets_;
    std::vector<std::vector<uint8_t>> spare_;  // datagram buffers for reuse
    Reassembly fragments_;
    uint32_t ids_[64];
    uint32_t opening_ = 0;

    static constexpr size_t kSlots = 1024;
    std::vector<Tcb*> wheel_;  // heads of intrusive lists
    uint64_t tick_ = 0;        // last tick processed
    size_t armedCount_ = 0;
    std::vector<Tcb*> dueList_;
    std::vector<Tcb*> graveyard_;
};

}  // namespace ovrin::stack
