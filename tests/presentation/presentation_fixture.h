// A presentation state with a hand-turned clock, the Origin policy and the handlers, and
// helpers that send one request and read the JSON reply.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

#include "gateway/origin_policy.h"
#include "gateway/pairing_gate.h"
#include "http/recorder.h"
#include "presentation/presentation_handlers.h"
#include "presentation/presentation_state.h"

namespace tavrin::presentation::testing {

inline constexpr const char* webOrigin = "https://tavrin.test";
inline constexpr const char* testEpoch = "ABCDEFGHIJKLMNOPQRSTUVWX27";
inline constexpr const char* timerPath = "/api/v1/presentation/timer";
inline constexpr const char* weaponPath = "/api/v1/presentation/weapon-selection";

// A monotonic clock that moves only when told; safe to read from many threads.
class ManualClock {
 public:
  MonotonicClock clock() {
    return [this] { return Moment{} + std::chrono::hours(1) + std::chrono::nanoseconds(offset_.load()); };
  }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// A pairing listener that the phone reaches at 192.168.1.20:8443; its page's Origin is admitted.
class FakePairing : public gateway::PairingGate {
 public:
  static constexpr const char* listenerAddress = "192.168.1.20:8443";
  static constexpr const char* pageOrigin = "https://192.168.1.20:8443";
  bool usesPairingListener(const http::Request& request) const override {
    return request.localAddress == listenerAddress;
  }
  bool active(core::SystemTime) const override { return true; }
  bool authorize(std::string_view, core::SystemTime) const override { return true; }
  bool allowPairingOrigin(std::string_view origin, const http::Request& request) const override {
    return origin == pageOrigin && usesPairingListener(request);
  }
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;

  boost::json::object json() const { return boost::json::parse(body).as_object(); }
  std::int64_t integer(const char* key) const { return json().at(key).to_number<std::int64_t>(); }
  bool flag(const char* key) const { return json().at(key).as_bool(); }
};

// How a request arrives: from the desktop page, from loopback without Origin, from the phone.
enum class From { desktop, loopbackNoOrigin, phone, phoneWithPageOrigin, foreignOrigin, lanPeerNoOrigin };

inline http::Request request(From from, std::string method, std::string target, std::string body = {}) {
  http::Headers headers;
  if (from == From::desktop) headers.set("Origin", webOrigin);
  if (from == From::phoneWithPageOrigin) headers.set("Origin", FakePairing::pageOrigin);
  if (from == From::foreignOrigin) headers.set("Origin", "https://evil.test");
  auto made = http::makeRequest(std::move(method), std::move(target), std::move(headers), std::move(body));
  if (from == From::phone || from == From::phoneWithPageOrigin) {
    made.localAddress = FakePairing::listenerAddress;
    made.peerAddress = "192.168.1.30:51000";
    made.host = FakePairing::listenerAddress;
  }
  if (from == From::lanPeerNoOrigin) made.peerAddress = "192.168.1.30:51000";
  return made;
}

struct Bridge {
  ManualClock time;
  FakePairing pairing;
  gateway::OriginPolicy policy{webOrigin, pairing};
  PresentationState state{testEpoch, time.clock()};
  PresentationHandlers handlers{policy, state};

  Reply send(http::Request request) {
    http::ResponseRecorder recorder;
    if (request.path == timerPath) {
      handlers.serveTimerPresentation(recorder, request);
    } else {
      handlers.serveWeaponSelection(recorder, request);
    }
    return {recorder.status(), recorder.headers(), recorder.body()};
  }
  Reply timer(From from, std::string method = "GET", std::string body = {}) {
    return send(request(from, std::move(method), timerPath, std::move(body)));
  }
  Reply weapon(From from, std::string method = "GET", std::string body = {}) {
    return send(request(from, std::move(method), weaponPath, std::move(body)));
  }
};

// A timer PUT body naming `epoch` and `revision`, with `timer` as the projection's JSON text.
inline std::string timerPut(const std::string& timer, std::uint64_t revision = 0, const std::string& epoch = testEpoch) {
  return R"({"schema_version":1,"epoch":")" + epoch + R"(","expected_revision":)" + std::to_string(revision) +
         R"(,"timer":)" + timer + "}";
}

inline const std::string runningTimer = R"({"active":true,"elapsed_sec":12.5,"cycle_seconds":600,"life_index":1})";

}  // namespace tavrin::presentation::testing
