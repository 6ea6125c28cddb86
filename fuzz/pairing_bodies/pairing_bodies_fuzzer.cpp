// The pairing request bodies, through the real endpoints: start and rotate on loopback (the first
// byte picks start, rotate or complete), complete as a phone would send it. No session exists and
// no listener is ever opened, so every reply is a refusal; a body the endpoint took as valid must
// be a JSON object with schema version 1.
#include <boost/json/parser.hpp>
#include <chrono>

#include "common/fuzz_check.h"
#include "core/log.h"
#include "gateway/origin_policy.h"
#include "http/recorder.h"
#include "pairing/mobile_pairing.h"
#include "pairing/pairing_endpoints.h"

using namespace tavrin;

namespace {

struct Endpoints {
  pairing::MobilePairingManager manager{
      [](std::string_view, std::string_view) -> core::Result<http::Listener> {
        return core::fail("listening is not part of this test");
      },
      [](int, int) -> core::Result<std::vector<pairing::MobileNetworkCandidate>> {
        return core::fail("no networks here");
      }};
  gateway::OriginPolicy policy{"https://tavrin.app", manager};
  pairing::PairingEndpoints endpoints{manager, policy,
                                      [] { return core::SystemTime(std::chrono::seconds(1'800'000'000)); }};
};

Endpoints& endpoints() {
  static Endpoints* instance = new Endpoints;  // lives as long as the fuzzing process
  return *instance;
}

// The first JSON value of `body` (within the endpoints' 2048 bytes) is an object with
// "schema_version" 1.
bool versionOneObject(std::string_view body) {
  boost::json::parser parser;
  boost::system::error_code error;
  parser.write_some(body.substr(0, 2048), error);
  if (error) return false;
  auto value = parser.release();
  if (!value.is_object()) return false;
  auto* version = value.as_object().if_contains("schema_version");
  return version && version->is_number() && version->to_number<double>() == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  auto& e = endpoints();
  std::string body(fuzz::asText(data + 1, size - 1));
  const int kind = data[0] % 3;

  http::ResponseRecorder response;
  if (kind < 2) {
    auto request = http::makeRequest("POST", "/api/v1/mobile/pairing/start", {}, body);
    request.headers.set("Origin", "https://tavrin.app");
    e.endpoints.serveMobilePairingStart(response, request, kind == 1);
    // Without a listener handler a valid start ends in 503; anything else the body refused.
    FUZZ_CHECK(response.status() == 400 || response.status() == 503, "start answers 400 or 503");
    if (response.status() == 503 && !body.empty()) FUZZ_CHECK(versionOneObject(body), "accepted start body");
  } else {
    auto request = http::makeRequest("POST", "/api/v1/mobile/pairing/complete", {}, body);
    request.localAddress = "192.168.1.20:41000";
    request.peerAddress = "192.168.1.30:52000";
    request.host = "192.168.1.20:41000";
    request.headers.set("Origin", "http://192.168.1.20:41000");
    e.endpoints.serveMobilePairingComplete(response, request);
    // 400: refused body; 403: a code from a page no session served; 401: a token without session.
    int status = response.status();
    FUZZ_CHECK(status == 400 || status == 401 || status == 403, "complete answers 400, 401 or 403");
    if (status != 400) FUZZ_CHECK(versionOneObject(body), "accepted complete body");
  }
  FUZZ_CHECK(response.headers().get("X-Content-Type-Options") == "nosniff", "security headers");
  return 0;
}
