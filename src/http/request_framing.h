// How the server frames a request body, decided from the head alone, and what the body parser
// may hold while it waits for a chunk-size line or the trailers to end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::http::detail {

// The status that refuses a request's Transfer-Encoding, or 0 when its framing is sound:
// "chunked" alone, on HTTP/1.1, without a Content-Length. 501 names a coding this server cannot
// decode; 400 any other arrangement. A refused request's body cannot be told from the next
// request, so the connection ends with the reply.
int transferEncodingRefusal(const std::vector<std::string>& values, bool http11, bool hasContentLength);

// Whether the body bytes still to parse (from the start of a chunk-size line) have passed the
// last chunk and wait for the end of the trailer section.
bool awaitsTrailers(std::string_view pending);

// What the buffer may hold while the parser waits for the rest of a line: a chunk-size line with
// its extensions, or the whole trailer section (at most `trailerBytes`).
std::size_t pendingBodyCap(std::string_view pending, std::size_t trailerBytes);

}  // namespace tavrin::http::detail
