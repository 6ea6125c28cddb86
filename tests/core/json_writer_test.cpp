/*
 * Pins the exact bytes JsonWriter, jsonString and jsonNumber produce, since callers see the text
 * and not a parsed document.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

TEST(JsonString, Escapes) {
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {"plain", R"("plain")"},
      {" !#;=?[]~/", R"(" !#;=?[]~/")"},  // the printable neighbours of the escaped characters
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é中😀", "\"é中😀\""},
      {"\x7f", "\"\x7f\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},    // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.input), c.output) << c.output;
}

TEST(JsonNumber, ShortestForm) {
  EXPECT_EQ(jsonNumber(60), "60");
  EXPECT_EQ(jsonNumber(0.5), "0.5");
  EXPECT_EQ(jsonNumber(604800.5), "604800.5");
  EXPECT_EQ(jsonNumber(-0.1), "-0.1");
  // Large and small magnitudes switch to exponents, with a plus sign when positive and no zero
  // padding.
  EXPECT_EQ(jsonNumber(1e21), "1e+21");
  EXPECT_EQ(jsonNumber(1e-7), "1e-7");
}

TEST(JsonWriter, OrderedCompactDocument) {
  JsonWriter json;
  json.beginObject()
      .key("schema_version").integer(1)
      .key("list").beginArray().string("a").integer(-2).boolean(true).null().beginObject().endObject().endArray()
      .key("x<").number(1.5)
      .endObject();
  EXPECT_EQ(json.text(), R"({"schema_version":1,"list":["a",-2,true,null,{}],"x\u003c":1.5})");
  EXPECT_EQ(json.line(), json.text() + "\n");
}

}  // namespace
}  // namespace tavrin::core
