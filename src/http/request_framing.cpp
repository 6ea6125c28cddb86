/*
 * Turns Transfer-Encoding values into a refusal status, and unparsed body bytes into a limit on
 * how many may pile up before the parser makes progress. The functions keep no state, and their
 * views point into the caller's strings.
 */
#include "http/request_framing.h"

#include <algorithm>

#include "http/limits.h"
#include "http/message.h"

namespace tavrin::http::detail {

namespace {

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The coding names of every Transfer-Encoding field, in order; empty list elements are skipped
// as RFC 9110 asks.
std::vector<std::string_view> codingNames(const std::vector<std::string>& values) {
  std::vector<std::string_view> names;
  for (std::string_view value : values) {
    while (!value.empty()) {
      auto comma = value.find(',');
      auto element = trimmed(value.substr(0, comma));
      element = trimmed(element.substr(0, element.find(';')));
      if (!element.empty()) names.push_back(element);
      // The npos test is needed: npos + 1 wraps to 0, so the last element would be read again
      // forever.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return names;
}

}  // namespace

int transferEncodingRefusal(const std::vector<std::string>& values, bool http11, bool hasContentLength) {
  if (values.empty()) return 0;
  auto names = codingNames(values);
  bool unknown = std::ranges::any_of(names, [](std::string_view name) { return !equalsIgnoreCase(name, "chunked"); });
  // Tested first, so "gzip, chunked" over HTTP/1.0 yields 501 rather than 400. A field holding
  // only commas yields no names and falls to the 400 below.
  if (unknown) return 501;
  if (!http11 || names.size() != 1 || hasContentLength) return 400;
  return 0;
}

bool awaitsTrailers(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk's data
  auto lineEnd = pending.find("\r\n");
  if (lineEnd == std::string_view::npos) return false;
  // npos is the largest value, so a missing ';' leaves the line end. "00;a=1" gives "00", a last
  // chunk; "10" holds a '1' and is not one.
  auto size = pending.substr(0, std::min(lineEnd, pending.find(';')));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

std::size_t pendingBodyCap(std::string_view pending, std::size_t trailerBytes) {
  return awaitsTrailers(pending) ? std::min(trailerBytes, kParserFieldBytes / 2) : kMaxLineBytes;
}

}  // namespace tavrin::http::detail
