// Compact JSON output with members in the order they are written. Strings are HTML-safe:
// "<", ">" and "&" become \u003c, \u003e, \u0026; U+2028, U+2029 are escaped; bytes that are
// not UTF-8 become \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

// Appends `text` as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonString(std::string_view text);

// Shortest text that reads back as the same double; plain notation from 1e-6 to below 1e21.
std::string jsonNumber(double value);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Already encoded JSON, placed as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  // The document followed by one line feed, as replies end.
  std::string line() const { return out_ + "\n"; }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> needsComma_;
  bool afterKey_ = false;
};

}  // namespace tavrin::core
