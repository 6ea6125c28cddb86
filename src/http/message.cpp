/*
 * Stores header fields, reads request bodies under a limit, writes plain-text error replies, and
 * checks or splits targets, addresses, tokens and field values. Headers keeps names and values
 * back to back in one string, with a list of offsets beside it. Lookups walk that list in order,
 * and a change to the string can end the life of earlier views. The parsers answer input of the
 * wrong form with nullopt. hostOfHostField builds on splitHostPort, parsePort and the two host
 * checks, while parseAbsoluteTarget leaves its origin-form part percent-encoded, as parseTarget
 * expects it.
 */
#include "http/message.h"

#include <algorithm>
#include <array>
#include <functional>

#include <boost/url/parse.hpp>

namespace tavrin::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // ASCII only, as field names are; the C library's tolower costs a call per byte.
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  // The sizes must be compared first: this form of std::equal gets no end for `b` and would read
  // past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return x == y || lower(x) == lower(y); });
}

std::string Headers::get(std::string_view name) const { return std::string(view(name)); }

// `index` must be below size(); nothing checks it here. The value begins where the name ends, so
// one offset and two sizes describe a field.
Headers::Field Headers::at(std::size_t index) const {
  const Slot& slot = slots_[index];
  const char* name = text_.data() + slot.at;
  return {{name, slot.nameSize}, {name + slot.nameSize, slot.valueSize}};
}

// An absent field and one with an empty value both give an empty view; has() tells them apart.
std::string_view Headers::view(std::string_view name) const {
  for (auto field : *this) {
    if (equalsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> found;
  for (auto field : *this) {
    if (equalsIgnoreCase(field.name, name)) found.emplace_back(field.value);
  }
  return found;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](Field field) { return equalsIgnoreCase(field.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // remove() may compact the text that a view of these headers points into.
  if (holdsText(name) || holdsText(value)) return set(std::string(name), std::string(value));
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for a usual reply's fields at once, instead of growing one field at a time.
  if (slots_.capacity() == 0) {
    slots_.reserve(12);
    text_.reserve(512);
  }
  // A view of these headers' own text would not survive the text's growth.
  if (holdsText(name) || holdsText(value)) return add(std::string(name), std::string(value));
  // The slot takes its offset before the text grows. On empty headers, "Host" with "a.b" makes the
  // text "Hosta.b" and the slot {0, 4, 3}.
  slots_.push_back({text_.size(), name.size(), value.size()});
  text_.append(name);
  text_.append(value);
}

// std::less_equal orders pointers into unrelated memory, which the built-in comparison does not
// promise. A part that starts right at the text's end counts as held too, which costs no more than
// a needless copy.
bool Headers::holdsText(std::string_view part) const {
  std::less_equal<const char*> notAfter;
  return !part.empty() && notAfter(text_.data(), part.data()) && notAfter(part.data(), text_.data() + text_.size());
}

// Erases the slots only. The text stays in place, so the other slots' offsets remain right and
// `name` may itself be a view of these headers while the comparison runs.
void Headers::remove(std::string_view name) {
  std::erase_if(slots_, [&](const Slot& slot) {
    if (!equalsIgnoreCase(std::string_view(text_).substr(slot.at, slot.nameSize), name)) return false;
    unusedBytes_ += slot.nameSize + slot.valueSize;
    return true;
  });
  // Both conditions must hold, so small headers are never rewritten and large ones only when most
  // of the text is dead. With 3000 bytes of text, 1600 unused lead to a compaction down to 1400,
  // while 1400 unused are left alone. It comes after the last use of `name`, which it could leave
  // dangling.
  if (unusedBytes_ > 1024 && unusedBytes_ > text_.size() / 2) compact();
}

void Headers::compact() {
  std::string text;
  text.reserve(text_.size() - unusedBytes_);
  // Name and value are adjacent, so they move as one piece, and the slots keep their order. Each
  // offset is replaced only after the old one has been used for the copy.
  for (auto& slot : slots_) {
    std::size_t at = text.size();
    text.append(text_, slot.at, slot.nameSize + slot.valueSize);
    slot.at = at;
  }
  text_ = std::move(text);
  unusedBytes_ = 0;
}

// Order counts, and so does the letter case of names, unlike in lookups. Leftover text of removed
// fields plays no part.
bool Headers::operator==(const Headers& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

core::Result<std::size_t> StringBodyReader::read(char* buffer, std::size_t size) {
  // At the end of the body the remainder is 0, which gives the count of 0 that callers take as the
  // end.
  std::size_t count = std::min(size, body_.size() - offset_);
  std::copy_n(body_.data() + offset_, count, buffer);
  offset_ += count;
  return count;
}

core::Result<std::string> readBody(Request& request, std::size_t limit) {
  std::string body;
  char buffer[16384];
  for (;;) {
    auto count = request.body->read(buffer, sizeof buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return body;
    // Checked before appending, so `body` never grows past `limit`, and a body of exactly `limit`
    // bytes passes. With a limit of 20000, reads of 16384 and 3616 bytes fit; one byte more fails.
    // What was read by then is gone from the request's reader.
    if (body.size() + *count > limit) return core::fail("request body too large", core::ErrorKind::tooLarge);
    body.append(buffer, *count);
  }
}

void errorReply(ResponseWriter& response, int status, std::string_view message) {
  auto& headers = response.header();
  // A length set for another body would not match this message. All header changes come before
  // writeHeader, after which they have no effect.
  headers.remove("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  response.writeHeader(status);
  std::string body(message);
  body += '\n';
  response.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
  }
  return "Unknown";
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    // A colon must directly follow the bracket. In "[::1]:9000" the bracket closes at 4, so the
    // host is the 3 bytes from 1 and the port starts at 6; "[::1]" alone does not split. The
    // port's text is not checked here and may be empty.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    auto host = address.substr(1, close - 1);
    auto port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = address.substr(0, colon);
  auto port = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;  // stops before an overflow, however long the text
  }
  // Leading zeros are accepted, so "0080" is 80, but a port of zero is not.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

// RFC 9110 tchar, by byte: every field name of every reply is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

// Unlike a token, a field value may be empty.
bool isFieldValue(std::string_view text) { return std::ranges::all_of(text, isFieldValueChar); }

// Splits at the first "?" before decoding, so an escaped "%3F" stays in the path: "/a%3Fb?x=%31"
// gives the path "/a?b" and the query "x=%31".
std::optional<Target> parseTarget(std::string_view target) {
  if (!target.starts_with('/')) return std::nullopt;
  auto question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  Target result;
  if (question != std::string_view::npos) result.rawQuery = std::string(target.substr(question + 1));
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      result.path += rawPath[i];
      continue;
    }
    // Both digits must lie inside the path: in "/%4" the escape starts at 1, and 1 + 2 reaches the
    // size of 3.
    if (i + 2 >= rawPath.size()) return std::nullopt;
    int high = hexDigitValue(rawPath[i + 1]);
    int low = hexDigitValue(rawPath[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    result.path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return result;
}

std::optional<AbsoluteTarget> parseAbsoluteTarget(std::string_view target) {
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return std::nullopt;
  auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  // The parser also accepts URIs without an authority, such as "http:/x", so a host has to be
  // asked for separately.
  if (!url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) return std::nullopt;
  AbsoluteTarget result;
  result.scheme = scheme == boost::urls::scheme::https ? "https" : "http";
  result.authority = std::string(url->encoded_authority());
  // The path stays encoded; decoding it here would make a later parseTarget decode it twice.
  result.originForm = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) result.originForm += "?" + std::string(url->encoded_query());
  return result;
}

}  // namespace tavrin::http

namespace tavrin::http {

namespace {

// RFC 3986 reg-name: unreserved, percent-escapes and sub-delims. Also covers IPv4 literals.
bool isRegName(std::string_view host) {
  static constexpr std::string_view kOther = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kOther.find(c) != std::string_view::npos) continue;
    if (c != '%' || i + 2 >= host.size() || hexDigitValue(host[i + 1]) < 0 || hexDigitValue(host[i + 2]) < 0) {
      return false;
    }
    // Skips the two digits just checked; the loop's own step passes the percent sign.
    i += 2;
  }
  return !host.empty();
}

// What may stand between the brackets of an IP-literal: an IPv6 address (checked loosely here;
// the callers that need an address parse it).
bool isBracketedHost(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) { return c == ':' || c == '.' || hexDigitValue(c) >= 0; });
}

}  // namespace

std::optional<std::string> hostOfHostField(std::string_view value) {
  const bool bracketed = value.starts_with('[');
  // An IPv6 literal is full of colons, so in brackets only "]:" announces a port. An unbracketed
  // "::1" counts as having one, and splitHostPort then refuses it.
  const bool hasPort = bracketed ? value.find("]:") != std::string_view::npos : value.find(':') != std::string_view::npos;
  std::string host;
  if (hasPort) {
    auto split = splitHostPort(value);
    if (!split || !parsePort(split->port)) return std::nullopt;
    host = std::move(split->host);
  } else if (bracketed) {
    if (value.size() < 2 || !value.ends_with(']')) return std::nullopt;
    host = std::string(value.substr(1, value.size() - 2));
  } else {
    host = std::string(value);
  }
  // The host's form is checked after the split, on the text without brackets or port. An empty
  // host fails either check, so "", "[]" and ":80" all give nullopt.
  if (bracketed ? !isBracketedHost(host) : !isRegName(host)) return std::nullopt;
  return host;
}

}  // namespace tavrin::http
