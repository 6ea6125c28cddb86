/*
 * Turns proxy variables into settings, then decides whether a request connects directly, goes
 * through a proxy or fails. proxySettingsFrom reads the variables through a lookup and parses them
 * at once; an unusable proxy value is stored as an error that surfaces only when proxyFor would
 * use it. Bypass entries and the hosts checked against them pass through the same normalisedHost
 * and addressOf, so different spellings of one address compare equal.
 */
#include "http/proxy_settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "http/message.h"
#include "platform/proxy_defaults.h"

namespace tavrin::http {
namespace {

namespace ip = boost::asio::ip;

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A name without one trailing ".", lower case; an IPv6 literal without its brackets.
std::string normalisedHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lowerCase(host);
}

// One part of a numeric IPv4 form: decimal, octal after "0", hexadecimal after "0x".
std::optional<std::uint32_t> numericPart(std::string_view text) {
  int base = 10;
  // "010" is read as octal 8 and "0x7f" as 127, while a lone "0" stays decimal. A bare "0x" falls
  // to the octal branch and fails on the "x".
  if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text.starts_with('0')) {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint32_t value = 0;
  // from_chars takes no sign or space and reports overflow; comparing end with the end of the text
  // rejects leftovers such as the "a" in "12a".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The older numeric IPv4 forms the system's name lookup still accepts ("127.1", "0x7f.0.0.1",
// "2130706433"): one to four parts, the last filling the bytes the others leave.
std::optional<ip::address_v4> numericIPv4(std::string_view text) {
  std::vector<std::uint32_t> parts;
  // The <= lets a trailing dot produce an empty last part, which numericPart rejects. A fifth part
  // ends the loop and is refused below.
  for (std::size_t start = 0; start <= text.size() && parts.size() <= 4;) {
    auto dot = std::min(text.find('.', start), text.size());
    auto part = numericPart(text.substr(start, dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    // "127.1" puts 127 in the top byte and leaves 24 bits for the 1, giving 2130706433, which is
    // 127.0.0.1.
    value |= std::uint64_t{parts[i]} << (24 - 8 * i);
  }
  unsigned restBits = 32 - 8 * static_cast<unsigned>(parts.size() - 1);
  // Widening to 64 bits keeps the shift defined when a single part leaves restBits at 32.
  if (std::uint64_t{parts.back()} >> restBits != 0) return std::nullopt;
  return ip::address_v4(static_cast<std::uint32_t>(value | parts.back()));
}

// An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
std::optional<ip::address> addressOf(std::string_view text) {
  boost::system::error_code error;
  auto address = ip::make_address(std::string(text), error);
  if (error) {
    if (auto numeric = numericIPv4(text)) return ip::address(*numeric);
    return std::nullopt;
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Expects a host already passed through normalisedHost, since the name comparison is
// case-sensitive and does not allow for a trailing dot.
bool isLoopback(std::string_view host, const std::optional<ip::address>& address) {
  if (address) return address->is_loopback();
  return host == "localhost" || host.ends_with(".localhost");
}

// Whether the first `bits` bits of two addresses of the same family agree.
bool samePrefix(const ip::address& a, const ip::address& b, unsigned bits) {
  if (a.is_v4() != b.is_v4()) return false;
  auto compare = [bits](const auto& x, const auto& y) {
    unsigned whole = bits / 8, rest = bits % 8;
    if (!std::equal(x.begin(), x.begin() + whole, y.begin())) return false;
    // Returning here also keeps x[whole] inside the array for a full /32 or /128.
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (x[whole] & mask) == (y[whole] & mask);
  };
  return a.is_v4() ? compare(a.to_v4().to_bytes(), b.to_v4().to_bytes())
                   : compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
}

bool matches(const NoProxyEntry& entry, std::string_view host, const std::optional<ip::address>& address) {
  switch (entry.kind) {
    case NoProxyEntry::Kind::everything:
      return true;
    case NoProxyEntry::Kind::domain:
      // The character before the suffix must be a dot, so "example.com" covers "api.example.com"
      // but not "badexample.com".
      return host == entry.text ||
             (host.size() > entry.text.size() && host.ends_with(entry.text) &&
              host[host.size() - entry.text.size() - 1] == '.');
    case NoProxyEntry::Kind::address:
      // The dereference relies on entry.text being an address that addressOf can parse. The
      // parsers here ensure it by storing to_string() output; entries built elsewhere must do the
      // same.
      return address && *address == *addressOf(entry.text);
    case NoProxyEntry::Kind::network:
      return address && samePrefix(*address, *addressOf(entry.text), entry.prefixBits);
  }
  return false;
}

// "[v6]:port", "[v6]", "host:port", a bare IPv6 literal or a bare host, without the port.
std::string_view withoutPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(0, close + 1);
  }
  // Exactly one colon marks a port; two or more mean a bare IPv6 literal, so "::1" is kept whole.
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

std::optional<NoProxyEntry> networkEntry(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = addressOf(normalisedHost(text.substr(0, slash)));
  unsigned bits = 0;
  auto digits = text.substr(slash + 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (!address || error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  // This bound keeps samePrefix within the 4 or 16 bytes of the address.
  if (bits > (address->is_v4() ? 32u : 128u)) return std::nullopt;
  return NoProxyEntry{NoProxyEntry::Kind::network, address->to_string(), bits};
}

std::optional<NoProxyEntry> noProxyEntry(std::string_view raw) {
  if (raw == "*") return NoProxyEntry{NoProxyEntry::Kind::everything, "", 0};
  // Networks are split off before withoutPort, which would take the colons of an IPv6 network for
  // something else or cut at a bracket and lose the prefix length.
  if (raw.find('/') != std::string_view::npos) return networkEntry(raw);
  auto host = normalisedHost(withoutPort(raw));
  if (host.starts_with("*.")) host.erase(0, 1);  // "*.example.com" means ".example.com"
  if (!host.empty() && host.front() == '.') host.erase(0, 1);
  if (host.empty()) return std::nullopt;
  if (auto address = addressOf(host)) return NoProxyEntry{NoProxyEntry::Kind::address, address->to_string(), 0};
  return NoProxyEntry{NoProxyEntry::Kind::domain, host, 0};
}

// The lower-case variable when set and not empty, else the upper-case one.
std::optional<std::pair<std::string, std::string>> firstSet(const ProxyVariableLookup& lookup,
                                                            std::string_view lower, std::string_view upper) {
  for (auto name : {lower, upper}) {
    auto value = lookup(name);
    // A value of only whitespace counts as empty. The name is returned as well, so that an error
    // can say which variable was at fault.
    if (value && !trimmed(*value).empty()) return std::pair{std::string(name), std::move(*value)};
  }
  return std::nullopt;
}

// An empty optional means neither variable is set; a set but unusable value comes back as an error
// inside the optional. proxyFor depends on that difference.
std::optional<core::Result<ProxyEndpoint>> proxyFrom(const ProxyVariableLookup& lookup, std::string_view lower,
                                                     std::string_view upper) {
  auto found = firstSet(lookup, lower, upper);
  if (!found) return std::nullopt;
  return parseProxyURL(found->second, found->first);
}

}  // namespace

core::Result<ProxyEndpoint> parseProxyURL(std::string_view value, std::string_view variable) {
  auto unusable = [variable](std::string_view why) {
    return core::fail("proxy in " + std::string(variable) + " " + std::string(why), core::ErrorKind::invalid);
  };
  std::string text(trimmed(value));
  // Without a scheme, "proxy.local:3128" would parse with "proxy.local" as its scheme, so the
  // prefix has to go in first.
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  // The parsed URL is a view into text, which must stay alive and unchanged until the endpoint has
  // its own copies.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return unusable("is not a URL");
  const auto& url = *parsed;
  auto scheme = lowerCase(url.scheme());
  if (scheme == "https") return unusable("uses TLS to the proxy, which is not supported");
  if (scheme != "http") return unusable("is not an http:// proxy");
  if (url.has_userinfo()) return unusable("carries credentials, which are not supported");

  ProxyEndpoint endpoint;
  if (url.host_type() == boost::urls::host_type::ipv6) {
    endpoint.host = url.host_ipv6_address().to_string();
  } else if (url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::name) {
    endpoint.host = normalisedHost(url.host());
  }
  if (endpoint.host.empty()) return unusable("has no usable host");
  if (url.has_port() && !url.port().empty()) {
    auto port = parsePort(url.port());
    if (!port) return unusable("has a port outside 1..65535");
    endpoint.port = *port;
  }
  return endpoint;
}

std::vector<NoProxyEntry> parseNoProxy(std::string_view value) {
  std::vector<NoProxyEntry> entries;
  std::size_t start = 0;
  // "a, b" yields "a", an empty piece and "b"; empty pieces are skipped. An entry that cannot be
  // parsed is dropped without affecting the others.
  while (start <= value.size()) {
    auto end = value.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = value.size();
    auto raw = trimmed(value.substr(start, end - start));
    if (!raw.empty()) {
      if (auto entry = noProxyEntry(raw)) entries.push_back(std::move(*entry));
    }
    start = end + 1;
  }
  return entries;
}

bool bypassesProxy(const std::vector<NoProxyEntry>& noProxy, std::string_view host) {
  auto name = normalisedHost(host);
  auto address = addressOf(name);
  // Loopback is decided before the list is consulted, so it bypasses the proxy even with an empty
  // list.
  if (isLoopback(name, address)) return true;
  return std::ranges::any_of(noProxy, [&](const NoProxyEntry& entry) { return matches(entry, name, address); });
}

ProxySettings proxySettingsFrom(const ProxyVariableLookup& lookup) {
  ProxySettings settings;
  settings.http = proxyFrom(lookup, "http_proxy", "HTTP_PROXY");
  settings.https = proxyFrom(lookup, "https_proxy", "HTTPS_PROXY");
  if (auto noProxy = firstSet(lookup, "no_proxy", "NO_PROXY")) settings.noProxy = parseNoProxy(noProxy->second);
  return settings;
}

ProxySettings proxySettingsFromEnvironment() { return proxySettingsFrom(&platform::proxyVariable); }

core::Result<std::optional<ProxyEndpoint>> proxyFor(const ProxySettings& settings, std::string_view scheme,
                                                    std::string_view host) {
  auto name = lowerCase(scheme);
  const std::optional<core::Result<ProxyEndpoint>>* configured = nullptr;
  if (name == "https") configured = &settings.https;
  if (name == "http") configured = &settings.http;
  // The bypass check comes before the endpoint is examined, so a bypassed host still connects
  // directly when the proxy value is unusable. A scheme other than http or https also gets no
  // proxy.
  if (configured == nullptr || !configured->has_value() || bypassesProxy(settings.noProxy, host)) return std::nullopt;
  const auto& endpoint = **configured;
  if (!endpoint) return core::fail(endpoint.error());
  return std::optional<ProxyEndpoint>(*endpoint);
}

}  // namespace tavrin::http
