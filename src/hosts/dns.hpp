// The small part of the DNS wire format (RFC 1035) that DNS-over-HTTPS needs:
// packing a one-question query and unpacking a whole answer message, with
// compressed names, without ever trusting the lengths it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ovrin::hosts::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;
inline constexpr size_t kMaxName = 255;  // bytes of an absolute name in text, dot included

struct Question {
    std::string Name;  // absolute, "example.com."
    uint16_t Type = 0;
    uint16_t Class = 0;
};

struct Record {
    std::string Name;
    uint16_t Type = 0;
    uint16_t Class = 0;
    uint32_t TTL = 0;
    std::string Data;  // rdata as received
};

struct Message {
    uint16_t ID = 0;
    uint16_t Flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, RCODE as on the wire
    std::vector<Question> Questions;
    std::vector<Record> Answers;
    std::vector<Record> Authorities;
    std::vector<Record> Additionals;
};

inline constexpr uint16_t kFlagRD = 0x0100;

// Packs without compression. Names must be absolute with labels of 1..63 bytes.
base::Result<std::string> pack(const Message& m);
base::Result<Message> unpack(std::string_view wire);

}  // namespace ovrin::hosts::dns
