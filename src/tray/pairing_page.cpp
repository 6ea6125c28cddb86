/*
 * Serves the loopback page that shows a phone a pairing QR code, and the form post that replaces
 * the pairing session. A request passes the fetch-site check and, where the peer address is known,
 * the loopback check, then its method picks the page or the rotation. Both paths read edition and
 * network through the same query helpers, so links, form and redirects must use the names those
 * helpers expect. The session itself lives in the pairing manager, which the class holds by
 * reference beside the router, so both must outlive it. A rotation ends in a redirect back to the
 * page, which then renders the new session.
 */
#include "tray/pairing_page.h"

#include <tavrin/build_config.h>

#include <charconv>
#include <chrono>
#include <ctime>

#include "gateway/origin_policy.h"
#include "pairing/origin_text.h"
#include "pairing/pairing_codes.h"
#include "platform/calendar.h"
#include "tray/form_values.h"
#include "tray/qr_png.h"

namespace tavrin::tray {

namespace {

constexpr std::string_view kPagePath = "/mobile-pairing";
// Upper limit in bytes handed to readBody for a rotation post. The form holds one token field, so
// this leaves ample room.
constexpr std::size_t kRotationFormLimit = 4096;

constexpr std::string_view kReadyTitle = "连接手机";
constexpr std::string_view kConnectedTitle = "手机已连接";
constexpr std::string_view kConnectedMessage =
    "当前手机会话仍然有效。关闭电脑网页不会中断手机；请保持 Bridge 运行。";
constexpr std::string_view kNetworkGoneTitle = "重新选择局域网";
constexpr std::string_view kNetworkGoneMessage = "已选择的网卡地址不再可用，请选择与手机同一 Wi-Fi 的当前地址。";

// Everything is denied except what renderPage emits: a data: image for the QR code, the inline
// style sheet, and a form that posts back to this origin. Scripts fall under default-src 'none',
// so adding one, or an external image or style file, needs a change here or the browser will block
// it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

constexpr std::string_view kStyleSheet = R"(
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:linear-gradient(160deg,#eaf4ff 0%,#cfe3fa 100%);font-family:"Microsoft YaHei","PingFang SC",sans-serif;color:#1c2a39}
main{box-sizing:border-box;width:100%;max-width:520px;margin:24px;padding:24px 28px;background:#fff;border-radius:16px;box-shadow:0 8px 28px rgba(30,70,120,.16)}
header{display:flex;align-items:center;gap:12px}
.badge{width:44px;height:44px;border-radius:10px;background:#f6c343;display:flex;align-items:center;justify-content:center;font-size:22px}
header small{display:block;font-size:11px;letter-spacing:.14em;color:#5d6d7e}
h1{margin:2px 0 0;font-size:22px}
nav a{display:block;padding:8px 12px;border:1px solid #c8d5e3;border-radius:8px;color:inherit;text-decoration:none}
nav a.selected{border-color:#e5a000;background:#fff6d5}
.editions{display:flex;gap:8px;margin:18px 0 8px}
.editions a{flex:1;text-align:center}
.networks a{margin-top:6px}
img{display:block;margin:8px auto}
footer{display:flex;align-items:center;justify-content:space-between;gap:8px;margin-top:16px;font-size:13px;color:#5d6d7e}
footer form{margin:0}
.regenerate{padding:4px 10px;font-size:12px;border:0;border-radius:6px;background:#d93a2f;color:#fff;cursor:pointer}
)";

bool isStandard(std::string_view edition) { return edition == pairing::kStandardEdition; }

// Any edition other than Standard gets the Enhanced text, so a third edition would need a branch
// of its own here.
std::string editionNote(std::string_view edition) {
  if (isStandard(edition)) return "普通版：用手机扫描二维码，直接从本机 Bridge 打开手机页面。";
  return "增强版：用手机扫描二维码，在 Tavrin 网站打开增强版手机页面并连接本机 Bridge。";
}

// Parses the query anew on each call and passes on the values without looking at the parser's ok
// flag; the rotation body, by contrast, is refused when that flag is false.
FormValues queryValues(const http::Request& request) { return parseForm(request.rawQuery).values; }

// Covers both kinds of quote, so the result fits element text and quoted attributes alike. The
// single pass matters: the ampersands it inserts are not escaped again, but calling it twice on
// the same text would double them.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// "-12", "+3", "7" as an int; nullopt for anything else, including overflow.
std::optional<int> parseDecimal(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is taken off first. A lone "+"
  // becomes empty and is refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "7x" parses as 7 but stops before the x. Overflow arrives
  // through the error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tries host with port first. A bracketed IPv6 literal without a port, such as "[::1]", loses its
// brackets and gives "::1"; anything else comes back unchanged.
std::string hostName(std::string_view hostPort) {
  if (auto split = http::splitHostPort(hostPort)) return split->host;
  if (hostPort.starts_with('[') && hostPort.ends_with(']')) return std::string(hostPort.substr(1, hostPort.size() - 2));
  return std::string(hostPort);
}

// Text that does not parse as an origin is used whole as the host, so the result is empty only if
// the origin or its parsed host is.
std::string siteHostOf(std::string_view origin) {
  auto parts = pairing::parseOrigin(origin);
  return parts ? parts->hostPort : std::string(origin);
}

std::string_view trimPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string_view trimSuffix(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// "&amp;network=N&amp;network-address=A": keeps the network choice on the page's own links.
std::string networkSuffix(int selectedIndex, std::string_view selectedAddress) {
  // The text is already escaped for an attribute and starts with a separator, so it must follow an
  // existing query parameter and must not go through escapeHTML again. Index 0 is left out because
  // selectedPairingNetwork falls back to 0 by itself; -1 is left out because it names no network.
  std::string suffix;
  if (selectedIndex > 0) suffix += "&amp;network=" + std::to_string(selectedIndex);
  if (!selectedAddress.empty()) suffix += "&amp;network-address=" + queryEscape(selectedAddress);
  return suffix;
}

std::string renderPage(const TrayPairingPage& page) {
  const bool standard = isStandard(page.edition);
  const std::string suffix = networkSuffix(page.selectedIndex, page.selectedAddress);
  std::string html;
  html += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  html += "<title>" + escapeHTML(page.title) + " · Tavrin Bridge</title>\n";
  html += "<style>" + std::string(kStyleSheet) + "</style>\n</head>\n<body>\n<main>\n";
  html += "<header><div class=\"badge\"><b>T</b></div><div><small>TAVRIN BRIDGE</small><h1>" + escapeHTML(page.title) +
          "</h1></div></header>\n";

  html += "<nav class=\"editions\" aria-label=\"选择手机版本\">";
  html += std::string("<a") + (standard ? " class=\"selected\"" : "") + " href=\"/mobile-pairing?edition=Standard" +
          suffix + "\">普通版</a>";
  html += std::string("<a") + (standard ? "" : " class=\"selected\"") + " href=\"/mobile-pairing?edition=Enhanced" +
          suffix + "\">增强版</a>";
  html += "</nav>\n";

  html += "<p>" + escapeHTML(page.message) + "</p>\n";
  // A connected session and a vanished network both arrive with an empty image, and then no
  // picture is shown.
  if (!page.qrImage.empty()) {
    html += "<img src=\"" + escapeHTML(page.qrImage) + "\" alt=\"Tavrin 手机配对二维码\" width=\"300\" height=\"300\">\n";
  }

  html += "<nav class=\"networks\">";
  for (std::size_t i = 0; i < page.networks.size(); ++i) {
    const auto& candidate = page.networks[i];
    // The link carries both position and address. The address decides when the link is followed,
    // so it still finds its network if the list has been reordered. With selectedIndex at -1 no
    // entry is marked as selected.
    html += std::string("<a") + (static_cast<int>(i) == page.selectedIndex ? " class=\"selected\"" : "") +
            " href=\"/mobile-pairing?network=" + std::to_string(i) + (standard ? "&edition=Standard" : "") +
            "&amp;network-address=" + queryEscape(candidate.address) + "\">" + escapeHTML(candidate.interfaceName) +
            " · " + escapeHTML(candidate.address) + "</a>";
  }
  html += "</nav>\n";

  html += "<footer><span>" + escapeHTML(formatPairingExpiry(page.expiry)) + "</span>";
  // An empty token means no rotation form; writeTrayPairingPage clears the token when the chosen
  // network is gone, which removes the button too.
  if (!page.pairingToken.empty()) {
    // Edition is named only for Standard, since selectedTrayPairingEdition reads a missing one as
    // Enhanced. The parameters here must stay within the list trayPairingRotationRequest accepts,
    // or the post is refused. The token travels in the body, not in the URL.
    html += std::string("<form method=\"post\" action=\"") +
            (standard ? "/mobile-pairing?edition=Standard&amp;rotate=1" : "/mobile-pairing?rotate=1") + suffix + "\">";
    html += "<input type=\"hidden\" name=\"pairing-token\" value=\"" + escapeHTML(page.pairingToken) + "\">";
    html += "<button class=\"regenerate\" type=\"submit\">重新生成并撤销旧会话</button></form>";
  }
  html += "</footer>\n</main>\n</body>\n</html>\n";
  return html;
}

// RFC 3339 ("2026-12-15T09:30:00Z", optional fraction, "Z" or a numeric offset) as seconds since
// the epoch; nullopt for anything else.
std::optional<std::time_t> parseRFC3339(std::string_view text) {
  // Reads exactly the given count of digits, with no sign or space allowed. The bounds check comes
  // first, so a short text gives nullopt instead of a read past its end.
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto at = [&](std::size_t i, char c) { return i < text.size() && text[i] == c; };
  // Fixed columns of "2026-12-15T09:30:00": year at 0, month at 5, day at 8, hour at 11, minute at
  // 14, second at 17. Position 19 is the first character after the seconds.
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':')) return std::nullopt;
  std::size_t pos = 19;
  // A fraction is checked and skipped, so the result is in whole seconds. For "09:30:00.250Z"
  // three digits move pos from 19 to 23, onto the Z; a dot without digits is refused.
  if (at(pos, '.')) {
    std::size_t digits = 0;
    while (pos + 1 + digits < text.size() && text[pos + 1 + digits] >= '0' && text[pos + 1 + digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    pos += 1 + digits;
  }
  int offsetSeconds = 0;
  if (at(pos, 'Z')) {
    pos += 1;
  } else if (at(pos, '+') || at(pos, '-')) {
    auto offsetHours = number(pos + 1, 2), offsetMinutes = number(pos + 4, 2);
    if (!offsetHours || !offsetMinutes || !at(pos + 3, ':') || *offsetHours > 23 || *offsetMinutes > 59) {
      return std::nullopt;
    }
    // East of UTC is positive and is subtracted below. "+08:00" gives 28800, so 09:30:00+08:00
    // becomes 01:30:00 UTC.
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() catches days the month does not have, such as 30 February. A leap second written as
  // 60 is refused.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto since = sys_days(date).time_since_epoch() + hours(*hour) + minutes(*minute) + seconds(*second) -
               seconds(offsetSeconds);
  return static_cast<std::time_t>(duration_cast<seconds>(since).count());
}

}  // namespace

// Enhanced is the default only when the parameter is absent. A repeated or unknown edition gives
// nullopt, which the page answers with 400 and the rotation with 403.
std::optional<std::string> selectedTrayPairingEdition(const http::Request& request) {
  auto query = queryValues(request);
  auto found = query.find("edition");
  if (found == query.end()) return std::string(pairing::kEnhancedEdition);
  if (found->second.size() != 1 || !pairing::validMobileEdition(found->second.front())) return std::nullopt;
  return found->second.front();
}

// An address outranks an index, and the two fail differently. With two networks, "network=1" gives
// 1 and "network=7" gives 0, but an address that is not in the list gives -1 even beside a valid
// index. An empty list can still give 0, so callers must check the range before indexing.
int selectedPairingNetwork(const http::Request& request, const std::vector<pairing::MobileNetworkCandidate>& networks) {
  auto query = queryValues(request);
  if (auto found = query.find("network-address"); found != query.end()) {
    if (found->second.size() != 1) return -1;
    for (std::size_t i = 0; i < networks.size(); ++i) {
      if (networks[i].address == found->second.front()) return static_cast<int>(i);
    }
    // Not 0: falling back to the first network would produce a code for an address the user did
    // not choose. -1 leads to the page that asks for a new choice.
    return -1;
  }
  auto index = parseDecimal(firstValue(query, "network"));
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= networks.size()) return 0;
  return *index;
}

// Turns an index-only link into one that names the address, because an index is just a position in
// a list that can change. True means the response is already written and the caller must return at
// once. The new URL holds network-address, so following it cannot redirect again.
bool redirectIndexedPairingNetwork(http::ResponseWriter& response, const http::Request& request,
                                   const std::vector<pairing::MobileNetworkCandidate>& networks, int selectedIndex) {
  auto query = queryValues(request);
  if (selectedIndex < 0 || static_cast<std::size_t>(selectedIndex) >= networks.size() || !query.contains("network") ||
      query.contains("network-address")) {
    return false;
  }
  // The old index stays in the query, even one out of range such as 7 that resolved to 0; the
  // address added here takes precedence over it.
  query["network-address"] = {networks[static_cast<std::size_t>(selectedIndex)].address};
  response.header().set("Cache-Control", "no-store");
  response.header().set("Location", std::string(kPagePath) + "?" + encodeForm(query));
  response.writeHeader(302);
  return true;
}

// Requires a single rotate=1 and refuses any parameter outside the four the page's form uses, so a
// new form parameter has to be added here as well.
bool trayPairingRotationRequest(const http::Request& request) {
  auto query = queryValues(request);
  auto rotate = query.find("rotate");
  if (rotate == query.end() || rotate->second.size() != 1 || rotate->second.front() != "1") return false;
  for (const auto& [key, values] : query) {
    if (key != "rotate" && key != "edition" && key != "network" && key != "network-address") return false;
  }
  return true;
}

bool sameOriginTrayPairingRequest(const http::Request& request) {
  std::string origin = request.headers.get("Origin");
  if (origin.empty() || request.host.empty()) return false;
  auto parts = pairing::parseOrigin(origin);
  if (!parts || parts->scheme != "http" || parts->hostPort != request.host) return false;
  return gateway::isLoopbackHost(hostName(parts->hostPort));
}

// Builds the link encoded in the QR code. The pairing token goes after the "#", a part browsers do
// not send to the server, so it stays out of the request itself. An index outside the network list
// gives an empty string.
std::string trayPairingHandoffURL(int selectedIndex, const pairing::MobilePairingDescriptor& descriptor,
                                  std::string_view siteHost) {
  if (selectedIndex < 0 || static_cast<std::size_t>(selectedIndex) >= descriptor.networks.size()) return {};
  const auto& candidate = descriptor.networks[static_cast<std::size_t>(selectedIndex)];
  if (isStandard(descriptor.edition)) {
    std::string_view hostPort = trimPrefix(trimSuffix(candidate.endpoint, "/"), "http://");
    FormValues fragment{{"mobile-edition", {"Standard"}}, {"mobile-pairing", {descriptor.pairingToken}}};
    return "http://" + std::string(hostPort) + "/mobile/Standard/#" + encodeForm(fragment);
  }
  FormValues query{{"handoff", {"bridge-tray"}}};
  // Here the path is appended to the endpoint directly, so mobile-lan is well formed only if the
  // endpoint ends in a slash; the Standard branch above accepts both forms.
  FormValues fragment{
      {"bridge-pairing", {descriptor.bridgePairingID}},
      {"mobile-edition", {"Enhanced"}},
      {"mobile-lan", {candidate.endpoint + "mobile/Enhanced/"}},
      {"mobile-pairing", {descriptor.pairingToken}},
      {"mobile-tray", {"1"}},
      {"pairing-expires", {descriptor.pairingExpiresAt}},
  };
  return "https://" + std::string(siteHost) + "/mobile/Enhanced/?" + encodeForm(query) + "#" + encodeForm(fragment);
}

// Takes the page by value because it adjusts it. A negative index overrides whatever title and
// message the caller chose and drops both code and token, so no session can be joined or rotated
// from that page.
void writeTrayPairingPage(http::ResponseWriter& response, bool head, TrayPairingPage page) {
  if (page.selectedIndex < 0) {
    page.title = kNetworkGoneTitle;
    page.message = kNetworkGoneMessage;
    page.qrImage.clear();
    page.pairingToken.clear();
  } else if (static_cast<std::size_t>(page.selectedIndex) < page.networks.size()) {
    // Fills in the address even when the request named none, so the edition links and the form
    // keep the network by address.
    page.selectedAddress = page.networks[static_cast<std::size_t>(page.selectedIndex)].address;
  }
  gateway::setSecurityHeaders(response, kPagePolicy);
  response.header().set("Content-Type", "text/html; charset=utf-8");
  response.writeHeader(200);
  // HEAD gets the same status and headers as GET, without the body.
  if (head) return;
  response.write(renderPage(page));
}

// Falls back to a general "valid for a short time" text when the timestamp does not parse or
// cannot be converted to local time, so the footer never shows a raw or partial value.
std::string formatPairingExpiry(std::string_view rfc3339) {
  auto seconds = parseRFC3339(rfc3339);
  std::tm local{};
  if (!seconds || !platform::localCalendar(*seconds, local)) return "短时间内有效";
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return std::string("有效至本机时间 ") + clock;
}

TrayMobilePairing::TrayMobilePairing(pairing::MobilePairingManager& manager, http::Handler& router,
                                     gateway::Clock clock)
    : manager_(manager), router_(router), clock_(std::move(clock)), siteHost_(siteHostOf(build::webOrigin)) {
  // An empty clock is replaced here, so the other methods can call clock_ without testing it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// There are two ways to be authorized. A same-origin request passes with an empty string; any
// other must present the current session's token in a form body, and that token is returned.
// nullopt means refused, so callers must test the optional and not the string. The result goes on
// to rotateTrayEdition.
std::optional<std::string> TrayMobilePairing::authorizeTrayPairingRotation(http::Request& request) {
  if (sameOriginTrayPairingRequest(request)) return std::string();
  auto current = manager_.current(clock_());
  if (!current || current->descriptor.pairingToken.empty()) return std::nullopt;
  if (request.contentLength == 0) return std::nullopt;
  std::string contentType = request.headers.get("Content-Type");
  // Drops parameters, so "application/x-www-form-urlencoded; charset=utf-8" still matches. Without
  // a semicolon find returns npos and substr keeps the whole text. The view points into
  // contentType, which must stay alive and unchanged.
  std::string_view media = std::string_view(contentType).substr(0, contentType.find(';'));
  while (media.ends_with(' ')) media.remove_suffix(1);
  if (!http::equalsIgnoreCase(media, "application/x-www-form-urlencoded")) return std::nullopt;
  auto body = http::readBody(request, kRotationFormLimit);
  if (!body) return std::nullopt;
  auto form = parseForm(*body);
  if (!form.ok) return std::nullopt;
  std::string token = firstValue(form.values, "pairing-token");
  // The comparison takes constant time, so its duration does not show how much of a wrong token
  // matched.
  if (token.empty() || !pairing::constantTimeEquals(token, current->descriptor.pairingToken)) return std::nullopt;
  return token;
}

// One value other than "none" or "same-origin" is enough to refuse, "same-site" included. A
// request without the header passes here and is left to the checks that follow.
bool crossSiteFetch(const http::Request& request) {
  for (const auto& site : request.headers.values("Sec-Fetch-Site")) {
    if (site != "none" && site != "same-origin") return true;
  }
  return false;
}

void TrayMobilePairing::serveTrayMobilePairing(http::ResponseWriter& response, http::Request& request) {
  // Opening the page starts sessions, and its form replaces them, so another page's link, image
  // or form must not reach it: every other port on this host counts as the same site.
  if (crossSiteFetch(request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  if (!request.peerAddress.empty() && !gateway::isLoopbackRemote(request.peerAddress)) {
    http::errorReply(response, 403, "loopback required");
    return;
  }
  if (request.method == "POST") {
    serveRotation(response, request);
  } else if (request.method == "GET" || request.method == "HEAD") {
    servePage(response, request);
  } else {
    gateway::methodNotAllowed(response, "GET, HEAD, POST");
  }
}

void TrayMobilePairing::servePage(http::ResponseWriter& response, const http::Request& request) {
  auto edition = selectedTrayPairingEdition(request);
  if (!edition) {
    http::errorReply(response, 400, "invalid mobile edition");
    return;
  }
  const bool head = request.method == "HEAD";
  const auto query = queryValues(request);
  const std::string chosenAddress = firstValue(query, "network-address");
  const auto now = clock_();
  auto current = manager_.current(now);
  // Without an edition in the query the page follows the running session, not the Enhanced
  // default. Opening the bare path during a Standard session therefore stays on Standard.
  if (current && !query.contains("edition")) *edition = current->descriptor.edition;

  // A phone already holds this session, so the page reports it without starting another and
  // without a QR code. It shows the session's own expiry instead of the pairing deadline, and
  // passes the token so that the rotation form remains. Asking for the other edition goes on to
  // startEdition.
  if (current && current->claimed && *edition == current->descriptor.edition) {
    const auto& descriptor = current->descriptor;
    int index = selectedPairingNetwork(request, descriptor.networks);
    if (redirectIndexedPairingNetwork(response, request, descriptor.networks, index)) return;
    writeTrayPairingPage(response, head,
                         {std::string(kConnectedTitle), std::string(kConnectedMessage), descriptor.expiresAt, "",
                          descriptor.networks, index, chosenAddress, descriptor.pairingToken, descriptor.edition});
    return;
  }

  // Has to come before the network is resolved, because an index or address only has meaning
  // against the networks of the descriptor returned here.
  auto descriptor = manager_.startEdition(router_, now, *edition, false);
  if (!descriptor) {
    http::errorReply(response, 503, "mobile pairing unavailable");
    return;
  }
  int index = selectedPairingNetwork(request, descriptor->networks);
  if (redirectIndexedPairingNetwork(response, request, descriptor->networks, index)) return;
  std::string qrImage;
  // With -1 there is no address to encode; the image stays empty and writeTrayPairingPage shows
  // the network message instead.
  if (index >= 0) {
    auto dataURL = qrCodeDataURL(trayPairingHandoffURL(index, *descriptor, siteHost_));
    if (!dataURL) {
      http::errorReply(response, 500, "QR generation failed");
      return;
    }
    qrImage = std::move(*dataURL);
  }
  writeTrayPairingPage(response, head,
                       {std::string(kReadyTitle), editionNote(descriptor->edition), descriptor->pairingExpiresAt,
                        std::move(qrImage), descriptor->networks, index, chosenAddress, descriptor->pairingToken,
                        descriptor->edition});
}

// Checks run from the request's shape to its authorization to its network, and the session is
// replaced only after all of them. A failure in the first two gives the same 403 reply.
void TrayMobilePairing::serveRotation(http::ResponseWriter& response, http::Request& request) {
  auto edition = selectedTrayPairingEdition(request);
  if (!edition || !trayPairingRotationRequest(request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  auto presentedToken = authorizeTrayPairingRotation(request);
  if (!presentedToken) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  const auto query = queryValues(request);
  const std::string chosenAddress = firstValue(query, "network-address");
  const auto now = clock_();
  // Tested before the rotation so that a vanished address gets its 409 while the old session still
  // stands. The manager receives the address too and can report the same condition, which is
  // handled below.
  if (query.contains("network-address")) {
    auto current = manager_.current(now);
    if (!current || selectedPairingNetwork(request, current->descriptor.networks) < 0) {
      http::errorReply(response, 409, "selected network unavailable");
      return;
    }
  }

  // The token is empty for a same-origin request. The manager can still refuse the rotation as
  // unauthorized, which is answered with 403 like the earlier refusals.
  auto rotated = manager_.rotateTrayEdition(router_, now, *edition, chosenAddress, *presentedToken);
  if (!rotated) {
    if (pairing::isSelectedNetworkUnavailable(rotated.error())) {
      http::errorReply(response, 409, "selected network unavailable");
    } else if (pairing::isPairingRotationUnauthorized(rotated.error())) {
      http::errorReply(response, 403, "origin forbidden");
    } else {
      http::errorReply(response, 503, "mobile pairing unavailable");
    }
    return;
  }

  response.header().set("Cache-Control", "no-store");
  FormValues target;
  if (isStandard(*edition)) target["edition"] = {std::string(pairing::kStandardEdition)};
  // The position is looked up again in the new session's networks, where it may differ. Index 0
  // needs no parameter; on -1 only the address is sent, and the page then says that the network is
  // gone.
  if (int index = selectedPairingNetwork(request, rotated->networks); index > 0) {
    target["network"] = {std::to_string(index)};
  }
  if (!chosenAddress.empty()) target["network-address"] = {chosenAddress};
  std::string location(kPagePath);
  if (!target.empty()) location += "?" + encodeForm(target);
  response.header().set("Location", location);
  // 303 makes the browser fetch the page with GET, so reloading it does not post the rotation a
  // second time. The target leaves out rotate for the same reason.
  response.writeHeader(303);
}

// The handler captures this, so the object must stay at its address and outlive any use of the
// slot.
void TrayMobilePairing::plugInto(gateway::RelaySlots& slots) {
  slots.trayPairingPage = [this](http::ResponseWriter& response, http::Request& request) {
    serveTrayMobilePairing(response, request);
  };
}

}  // namespace tavrin::tray
