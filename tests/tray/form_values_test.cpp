/*
 * Pins down how form and query text is parsed, including bad pairs, and how values are written
 * back in key order.
 */
#include "tray/form_values.h"

#include <gtest/gtest.h>

namespace tavrin::tray {
namespace {

TEST(FormValues, ParsesRepeatedKeysPlusAndEscapes) {
  // The empty pair in "&&" is ignored without clearing ok, and "flag" without "=" gets an empty
  // value.
  auto parsed = parseForm("b=2&a=x+y%21&b=3&&flag&empty=");
  EXPECT_TRUE(parsed.ok);
  FormValues expected{{"a", {"x y!"}}, {"b", {"2", "3"}}, {"empty", {""}}, {"flag", {""}}};
  EXPECT_EQ(parsed.values, expected);
}

TEST(FormValues, SkipsBadPairsAndSaysSo) {
  // Every text also holds a good pair, which must survive the bad one.
  const std::string bad[] = {"a=%zz&b=1", "a=%4&b=1", "a=1;c=2&b=1", "%=1&b=1"};
  for (const auto& text : bad) {
    auto parsed = parseForm(text);
    EXPECT_FALSE(parsed.ok) << text;
    EXPECT_EQ(parsed.values, (FormValues{{"b", {"1"}}})) << text;
  }
}

TEST(FormValues, EncodesInKeyOrderWithQueryEscapes) {
  FormValues values{{"network-address", {"192.168.1.20"}}, {"edition", {"Standard"}}, {"x y", {"a&b=c/d~e", "2"}}};
  EXPECT_EQ(encodeForm(values), "edition=Standard&network-address=192.168.1.20&x+y=a%26b%3Dc%2Fd~e&x+y=2");
  EXPECT_EQ(queryEscape("http://h:1/é"), "http%3A%2F%2Fh%3A1%2F%C3%A9");
  EXPECT_EQ(firstValue(values, "x y"), "a&b=c/d~e");
  EXPECT_EQ(firstValue(values, "missing"), "");
}

}  // namespace
}  // namespace tavrin::tray
