// Framing on the pipe: one JSON document followed by a single line feed, at
// most 1 MiB including the line feed, one request and one answer per connection.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace ovrin::ipc {

// The shared "invalid" error: an oversized record on writing, a refused request.
extern const base::Error kInvalid;

inline constexpr size_t kMaxMessage = 1048576;  // bytes, line feed included

// Reads up to and including the first line feed, within kMaxMessage bytes; the
// line feed is not part of the result. Bytes after it are left undecoded.
base::Result<std::string> readMessage(base::Stream& s);
// Writes json + line feed in one write; kInvalid (nothing written) when the
// encoding is kMaxMessage bytes or longer.
base::Status writeMessage(base::Stream& s, std::string_view json);

}  // namespace ovrin::ipc
