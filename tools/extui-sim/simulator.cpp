/*
 * Answers HTTP requests with fixed sample resources, in a way set by a mode that can change while
 * it runs. A request enters through serveHTTP, which logs it and then, by mode, drops it, delays
 * it, answers like an unrelated web server or passes it to serveValid. That method picks a
 * resource by path and sends it through reply. The font and the map image are built on first use
 * and then shared, while the JSON texts are made anew for each request. The mode is atomic and the
 * log has a mutex, so requests may run on several threads at once.
 */
#include "extui-sim/simulator.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "core/png_encode.h"

namespace tavrin::extuisim {

namespace {

// Fills the field from its last byte back to its first, taking the lowest eight bits each time.
// 1000 is 0x03E8, so with width 2 the byte E8 goes to offset + 1 and then 03 to offset. The bytes
// must already exist in `out`, as nothing is appended.
void putBigEndian(std::string& out, std::size_t offset, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[offset + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

std::string buildFont() {
  // Directory (12 + 2 x 16 bytes), then "head" (54 bytes, padded to 56) and "name" (6 bytes).
  constexpr std::uint32_t headOffset = 44, headLength = 54, nameOffset = 100, nameLength = 6;
  // The tables end at 100 + 6 = 106, rounded up to a multiple of four. Fields that are not written
  // below stay zero.
  std::string font(108, '\0');
  putBigEndian(font, 0, 0x00010000, 4);
  putBigEndian(font, 4, 2, 2);
  // The largest power of two not above the table count, times 16: 2 x 16 = 32. The selector is
  // that power's logarithm, 1, and the shift is the rest, 2 x 16 - 32 = 0. A third table would
  // make the shift 16 and move both table offsets.
  putBigEndian(font, 6, 32, 2);  // searchRange
  putBigEndian(font, 8, 1, 2);   // entrySelector
  putBigEndian(font, 10, 0, 2);  // rangeShift
  auto record = [&](std::size_t at, const char* tag, std::uint32_t offset, std::uint32_t length) {
    font.replace(at, 4, tag, 4);
    putBigEndian(font, at + 8, offset, 4);
    putBigEndian(font, at + 12, length, 4);
  };
  // The directory has to list its tags in ascending order, so "head" goes before "name".
  record(12, "head", headOffset, headLength);
  record(28, "name", nameOffset, nameLength);
  putBigEndian(font, headOffset, 0x00010000, 4);       // version
  putBigEndian(font, headOffset + 12, 0x5F0F3CF5, 4);  // magic number
  putBigEndian(font, headOffset + 18, 1000, 2);        // units per em
  putBigEndian(font, nameOffset + 4, 6, 2);            // name: format 0, no records
  return font;
}

std::string buildMapImage() {
  constexpr int size = 256;
  std::vector<std::uint8_t> pixels(size * size * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint8_t* pixel = &pixels[(y * size + x) * 3];
      // A line at every 32nd column and row gives 8 x 8 cells. Between them red climbs to 90 + 255
      // / 4 = 153 and green to 183, so both fit in a byte.
      bool grid = x % 32 == 0 || y % 32 == 0;
      pixel[0] = grid ? 40 : static_cast<std::uint8_t>(90 + x / 4);
      pixel[1] = grid ? 40 : static_cast<std::uint8_t>(120 + y / 4);
      pixel[2] = grid ? 40 : 70;
    }
  }
  auto png = core::encodePNG(pixels, size, size, core::PixelFormat::rgb);
  if (!png) throw std::runtime_error("map image could not be encoded: " + png.error().message());
  return std::move(*png);
}

struct ChatMessage {
  long id;
  const char* text;
  const char* sender;
  bool enemy;
};

// Ids start at 1, so a lastId of 0 selects every message. The texts enter the JSON unescaped and
// must therefore hold no quotation mark, backslash or control character.
constexpr ChatMessage chatMessages[] = {
    {1, "gl hf", "Wingman", false},
    {2, "bombers heading to B", "Leader", false},
    {3, "o7", "Opponent", true},
};

void reply(http::ResponseWriter& response, std::string_view contentType, std::string_view body) {
  response.header().set("Content-Type", contentType);
  response.header().set("Content-Length", std::to_string(body.size()));
  response.writeHeader(200);
  response.write(body);
}

// Splits the query at each '&' and reads the number after "lastId=". Without the key, or with no
// number behind it, the result stays 0; if the key is repeated, the last readable number wins.
// "a=1&lastId=2" gives 2.
long lastIdOf(std::string_view query) {
  long lastId = 0;
  constexpr std::string_view key = "lastId=";
  for (std::size_t start = 0; start <= query.size();) {
    auto end = query.find('&', start);
    auto pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (pair.starts_with(key)) std::from_chars(pair.data() + key.size(), pair.data() + pair.size(), lastId);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lastId;
}

}  // namespace

// On an unknown word `mode` keeps its old value.
bool parseMode(std::string_view text, Mode& mode) {
  if (text == "valid") mode = Mode::valid;
  else if (text == "invalid") mode = Mode::invalid;
  else if (text == "slow") mode = Mode::slow;
  else if (text == "hang") mode = Mode::hang;
  else return false;
  return true;
}

const std::string& sampleFont() {
  // Initialised once even when several threads call at the same time; the reference stays good
  // until the program ends.
  static const std::string font = buildFont();
  return font;
}

const std::string& sampleMapImage() {
  static const std::string image = buildMapImage();
  return image;
}

std::string sampleMapInfo() {
  return R"({"grid_steps":[1000.0,1000.0],"grid_zero":[-32768.0,32768.0],"grid_size":[65536.0,65536.0],)"
         R"("map_max":[32768.0,32768.0],"map_min":[-32768.0,-32768.0],"hud_type":0,"map_generation":3,"valid":true})";
}

std::string sampleIndicators() {
  return R"({"valid":true,"army":"air","type":"simulated_fighter","speed":142.5,"altitude_hour":1520.0,)"
         R"("compass":271.0,"aviahorizon_roll":-3.2,"aviahorizon_pitch":4.1,"throttle":0.86})";
}

std::string sampleState() {
  return R"({"valid":true,"H, m":1520,"TAS, km/h":515,"IAS, km/h":488,"M":0.42,"AoA, deg":3.1,)"
         R"("Ny":1.02,"Vy, m/s":2.4,"throttle 1, %":86,"RPM 1":2650,"fuel, kg":212})";
}

std::string sampleMapObjects() {
  return R"([{"type":"aircraft","color":"#faC81E","blink":0,"icon":"Player","x":0.51,"y":0.47,"dx":0.7,"dy":-0.7},)"
         R"({"type":"ground_model","color":"#f40C00","blink":0,"icon":"MediumTank","x":0.32,"y":0.61},)"
         R"({"type":"airfield","color":"#174DFF","sx":0.2,"sy":0.8,"ex":0.25,"ey":0.78}])";
}

std::string sampleGamechat(long lastId) {
  std::string out = "[";
  for (const auto& message : chatMessages) {
    if (message.id <= lastId) continue;
    // A length above 1 means that a message already follows the "[". With lastId 1 the result
    // holds messages 2 and 3, and with 3 or more it is "[]".
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + std::to_string(message.id) + R"(,"msg":")" + message.text + R"(","sender":")" +
           message.sender + R"(","enemy":)" + (message.enemy ? "true" : "false") + R"(,"mode":"All","time":)" +
           std::to_string(60 * message.id) + "}";
  }
  return out + "]";
}

std::vector<std::string> Simulator::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Simulator::serveHTTP(http::ResponseWriter& response, http::Request& request) {
  {
    // The lock ends with this block, before any waiting, so a hanging or slow request holds up
    // neither other requests nor a reader of the log.
    std::lock_guard lock(mu_);
    requests_.push_back(request.method + " " + request.target);
  }
  switch (mode_.load()) {
    case Mode::hang:
      request.context.wait();
      return;
    case Mode::slow:
      // A true result ends the request with no reply; otherwise the full delay has passed and the
      // valid answer follows.
      if (request.context.waitFor(delay_)) return;
      break;
    case Mode::invalid:
      if (request.path == "/icons.ttf") {
        http::errorReply(response, 404, "not found");
      } else {
        reply(response, "text/html; charset=utf-8", "<!doctype html><title>Router</title><p>Welcome</p>\n");
      }
      return;
    case Mode::valid:
      break;
  }
  serveValid(response, request);
}

// The method is tested before the path, so a POST to an unknown path gets 405, not 404.
void Simulator::serveValid(http::ResponseWriter& response, const http::Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    response.header().set("Allow", "GET, HEAD");
    http::errorReply(response, 405, "method not allowed");
    return;
  }
  const auto& path = request.path;
  if (path == "/state") return reply(response, "application/json; charset=utf-8", sampleState());
  if (path == "/indicators") return reply(response, "application/json; charset=utf-8", sampleIndicators());
  if (path == "/map_obj.json") return reply(response, "application/json; charset=utf-8", sampleMapObjects());
  if (path == "/map_info.json") return reply(response, "application/json; charset=utf-8", sampleMapInfo());
  if (path == "/map.img") return reply(response, "image/png", sampleMapImage());
  if (path == "/icons.ttf") return reply(response, "font/ttf", sampleFont());
  if (path == "/gamechat") {
    return reply(response, "application/json; charset=utf-8", sampleGamechat(lastIdOf(request.rawQuery)));
  }
  http::errorReply(response, 404, "not found");
}

}  // namespace tavrin::extuisim
