// The status page at "/", the health reply and the capabilities document.
#include <tavrin/build_config.h>

#include "core/json_writer.h"
#include "gateway/relay.h"

namespace tavrin::gateway {

namespace {

// Everything not named falls back to 'none', scripts included; 'unsafe-inline' is there for the
// page's own style element.
constexpr std::string_view statusPagePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

// These are the last segments of the Bridge paths in the ExtUI route table. The list is kept
// separately, so a route added there is announced only once its name is added here too.
constexpr std::string_view relayRouteNames[] = {"state",    "indicators", "map-objects", "map-info",
                                                "map-image", "icons-font", "gamechat"};
// Announced unconditionally: a name in this list does not depend on whether Relay has a handler
// for it.
constexpr std::string_view otherRouteNames[] = {"cache-catalog",   "cache-status",
                                                "cache-selection", "cache-objects",
                                                "mobile-pairing",  "presentation-weapon-selection",
                                                "presentation-timer"};

// The raw literal is interrupted twice to put the site origin into the two link targets. It goes
// in unescaped and directly before "/launcher/" and "/app/Enhanced/", so it must contain no quote
// and end without a slash.
std::string buildStatusPage() {
  const std::string site = build::webOrigin;
  return R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavrin Bridge</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#07151c;color:#dcecf8;font:600 16px/1.6 "Microsoft YaHei",sans-serif}
.card{box-sizing:border-box;width:min(520px,calc(100vw - 48px));padding:32px;border:1px solid #45677a;background:#0c202b}
.brand{display:flex;align-items:center;gap:14px}
.mark{width:48px;height:48px;display:flex;align-items:center;justify-content:center;background:#ffd65a;color:#10202a;font-size:24px}
h1{margin:0;font-size:24px}
.status{color:#62dda5}
p{color:#9eb8c7}
nav{display:flex;flex-wrap:wrap;gap:12px;margin-top:24px}
nav a{padding:10px 16px;text-decoration:none}
.primary{background:#ffd65a;color:#10202a}
.secondary{color:#dcecf8;border:1px solid #6c8fa3}
</style>
</head>
<body>
<main class="card">
<div class="brand"><div class="mark" aria-hidden="true">T</div><div><h1>Tavrin Bridge</h1><div class="status">● 正在运行</div></div></div>
<p>自动发现并只读转发官方 War Thunder ExtUI，同时管理签名地形缓存。计算在浏览器中完成，不保存在 Bridge 中。</p>
<nav><a class="primary" href=")" +
         site + R"(/launcher/">返回 Launcher</a><a class="secondary" href=")" + site +
         R"(/app/Enhanced/">打开 Tavrin</a></nav>
</main>
</body>
</html>
)";
}

// Uses only constants and build settings, so the document cannot change during a run and one copy
// can be kept. Keys are added in call order, and each begin call needs its matching end call.
std::string buildCapabilities() {
  core::JsonWriter json;
  json.beginObject()
      .key("schema_version").integer(1)
      .key("bridge_protocol").integer(1)
      .key("cache_protocol").integer(4)
      .key("mobile_pairing_protocol").integer(7)
      .key("presentation_timer_protocol").integer(1)
      .key("bridge_version").string(build::bridgeVersion)
      .key("app_web_version").string(build::appWebVersion)
      .key("build_provenance").string(build::buildProvenance)
      .key("authenticode").boolean(false)
      .key("input").string("official-8111-only")
      .key("write_commands").boolean(false)
      .key("routes").beginArray();
  for (auto name : relayRouteNames) json.string(name);
  for (auto name : otherRouteNames) json.string(name);
  json.endArray().endObject();
  return json.text();
}

}  // namespace

// The view refers to a string literal and so stays valid for the whole run.
std::string_view healthReply() { return R"({"status":"ok","input":"official-8111-only"})"; }

std::string capabilitiesDocument() {
  // A static local is initialised once, even when several threads make the first call together;
  // later calls only copy the text.
  static const std::string document = buildCapabilities();
  return document;
}

std::string_view bridgeStatusPage() {
  // The page must be static because the function returns a view into it.
  static const std::string page = buildStatusPage();
  return page;
}

void Relay::serveBridgeStatus(http::ResponseWriter& response, const http::Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    methodNotAllowed(response, "GET, HEAD");
    return;
  }
  // The page sets these headers itself, since serveGated hands "/" over before applying the
  // default policy, which would block the inline style.
  setSecurityHeaders(response, statusPagePolicy);
  response.header().set("Content-Type", "text/html; charset=utf-8");
  response.writeHeader(200);
  // HEAD gets the same status and headers as GET but no body.
  if (request.method == "GET") response.write(bridgeStatusPage());
}

void Relay::serveLocalState(http::ResponseWriter& response, const http::Request& request) const {
  if (request.method == "OPTIONS") {
    // The pairing header has to be listed, or a browser would not let the phone's page send its
    // token cross-origin.
    policy_.answerPreflight(response, request, "GET, OPTIONS", "Accept, X-Tavrin-Mobile-Pairing");
    return;
  }
  if (request.method != "GET") {
    methodNotAllowed(response, "GET, OPTIONS");
    return;
  }
  // Must run before writeHeader, because on success it also adds the CORS headers.
  if (!policy_.allowOrigin(response, request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  response.header().set("Content-Type", "application/json");
  response.writeHeader(200);
  // endpointFor sends just two paths here, so whatever is not "/healthz" is the capabilities path.
  if (request.path == "/healthz") {
    response.write(healthReply());
  } else {
    response.write(capabilitiesDocument());
  }
}

}  // namespace tavrin::gateway
