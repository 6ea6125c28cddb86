// Every cap on what a peer can make this side buffer, in one place for the server and the client.
// Beast 1.81's parser holds a chunk-size line (with its extensions) and the whole trailer section
// in the connection's buffer before it looks at them, and its field list throws once a name or a
// value passes 65,533 bytes. So the buffer itself is the cap: each one below stays far under that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::http {

// The field list's own limit on a name or a value (16-bit offsets, two bytes for ": ").
inline constexpr std::size_t kParserFieldBytes = 65533;

// A chunk-size line with its extensions, on either side. Go and curl allow 4 KiB.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024;

// The client: a reply's status line and header fields, the blank line included, and all that the
// buffer holds while the head is read. Whatever follows the head in that buffer (a whole chunked
// body with its trailers, say), a status line, a name and the line ends leave no room for a field
// that reaches the parser's limit.
inline constexpr std::uint32_t kMaxClientHeadBytes = 64 * 1024;
// The most raw body bytes the client's buffer takes in one read, beside a line. Trailer fields
// wait in the same buffer, so this bounds them too.
inline constexpr std::size_t kMaxClientReadBytes = 32 * 1024;

// The server: what one read of a request takes from the socket.
inline constexpr std::size_t kServerReadBytes = 16 * 1024;

static_assert(kMaxLineBytes < kParserFieldBytes / 4);
static_assert((kMaxClientReadBytes + kMaxLineBytes) * 3 < kParserFieldBytes * 2);
// The shortest status line ("HTTP/1.1 200 \r\n"), a one-letter name with its colon, two line ends.
static_assert(kMaxClientHeadBytes - 15 - 2 - 4 < kParserFieldBytes);

}  // namespace tavrin::http
