// A stand-in for the game's local web interface: the seven resources the Bridge relays, with
// plausible content, and switches to answer invalid, slow or not at all. Used by the extui-sim
// tool, by tests and by benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace tavrin::extuisim {

enum class Mode {
  valid,    // answers as the game does
  invalid,  // another web server: HTML pages, no font
  slow,     // valid, but each reply waits `delay` first
  hang,     // accepts requests and never answers until the client leaves
};

// "valid", "invalid", "slow", "hang"; false for anything else.
bool parseMode(std::string_view text, Mode& mode);

// A small structurally valid sfnt font (version 00 01 00 00, "head" and "name" tables).
const std::string& sampleFont();
// A 256 x 256 PNG map image.
const std::string& sampleMapImage();
// The JSON documents, each an object with "valid" true.
std::string sampleMapInfo();
std::string sampleIndicators();
std::string sampleState();
std::string sampleMapObjects();
// Chat messages with an id above `lastId`, as a JSON array.
std::string sampleGamechat(long lastId);

class Simulator : public http::Handler {
 public:
  explicit Simulator(Mode mode = Mode::valid, std::chrono::milliseconds delay = std::chrono::milliseconds(2000))
      : mode_(mode), delay_(delay) {}

  void serveHTTP(http::ResponseWriter& response, http::Request& request) override;

  void setMode(Mode mode) { mode_ = mode; }
  // "METHOD target" of every request received, oldest first.
  std::vector<std::string> requests() const;

 private:
  void serveValid(http::ResponseWriter& response, const http::Request& request) const;

  std::atomic<Mode> mode_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace tavrin::extuisim
