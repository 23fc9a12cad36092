// What the stack counts: packets in and out, and every drop by its reason.
#pragma once

#include <cstdint>

namespace ovrin::stack {

struct Counters {
    uint64_t packetsIn = 0, packetsOut = 0, bytesIn = 0, bytesOut = 0;

    // Drops of incoming packets.
    uint64_t malformed = 0;    // truncated or inconsistent headers
    uint64_t martian = 0;      // looped-back, mapped, unspecified or multicast addresses
    uint64_t badChecksum = 0;  // when checked
    uint64_t unsupported = 0;  // protocols other than ICMP, TCP and UDP

    // Fragments.
    uint64_t fragments = 0;        // fragments taken in
    uint64_t reassembled = 0;      // packets completed from them
    uint64_t fragmentDropped = 0;  // bad size, overlap, beyond the end
    uint64_t fragmentEvicted = 0;  // reassemblies dropped for room (table full)
    uint64_t fragmentExpired = 0;  // reassemblies older than 30 s replaced
    uint64_t fragmentsSent = 0;    // fragments written for large datagrams

    // ICMP.
    uint64_t echoReplies = 0;
    uint64_t icmpReports = 0;  // too-big and unreachable reports matched to TCP

    // UDP.
    uint64_t udpFlows = 0;
    uint64_t udpIn = 0, udpOut = 0;
    uint64_t udpQueueFull = 0;
    uint64_t udpRefused = 0;  // port unreachable sent

    // TCP.
    uint64_t tcpAccepted = 0;       // handshakes completed
    uint64_t tcpSynDropped = 0;     // too many pending handshakes
    uint64_t tcpResetsSent = 0;     // refusals and resets
    uint64_t tcpResetsIn = 0;       // accepted resets
    uint64_t tcpResetsIgnored = 0;  // resets outside the window
    uint64_t tcpSegmentsIn = 0, tcpSegmentsOut = 0;
    uint64_t tcpRetransmits = 0;    // segments sent again
    uint64_t tcpTimeouts = 0;       // retransmission time-outs
    uint64_t tcpRecoveries = 0;     // fast recoveries entered
    uint64_t tcpSackBlocksIn = 0;   // SACK blocks taken from acknowledgements
    uint64_t tcpSackBlocksOut = 0;  // SACK blocks sent
    uint64_t tcpOutOfOrder = 0;     // segments held for later
    uint64_t tcpHeldDropped = 0;    // out-of-order segments dropped (limit)
    uint64_t tcpZeroWindowProbes = 0;
    uint64_t tcpGaveUp = 0;  // connections ended by time-outs
    uint64_t tcpActive = 0;  // connections in the table now
};

}  // namespace ovrin::stack
