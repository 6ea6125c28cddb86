#include "tray/tray_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tray/tray_model.h"

namespace tavrin::tray {
namespace {

constexpr char16_t kUntouched = u'#';

template <std::size_t N>
std::array<char16_t, N> filledField() {
  std::array<char16_t, N> field;
  field.fill(kUntouched);
  return field;
}

// The text in a field, up to its zero.
template <std::size_t N>
std::u16string textOf(const std::array<char16_t, N>& field) {
  return std::u16string(field.data(), std::find(field.begin(), field.end(), u'\0') - field.begin());
}

TEST(UTF16Field, TooltipOfTwoHundredUnitsIsCutTo127) {
  TrayConfig config;
  // "Tavrin Bridge v" (15) + version + " · 只读 ExtUI" (11): 200 units in all.
  config.bridgeVersion = std::string(174, '9');
  const std::string tooltip = trayTooltip(config);
  ASSERT_EQ(utf8ToUTF16(tooltip)->size(), 200u);

  auto tip = filledField<128>();
  ASSERT_TRUE(copyUTF16(tip, tooltip));
  EXPECT_EQ(textOf(tip), utf8ToUTF16(tooltip)->substr(0, 127));
  EXPECT_EQ(tip[127], u'\0');
}

TEST(UTF16Field, BalloonOfThreeHundredUnitsIsCutTo255) {
  std::string text;
  while (utf8ToUTF16(text)->size() < 300) text += "连";
  auto info = filledField<256>();
  ASSERT_TRUE(copyUTF16(info, text));
  EXPECT_EQ(textOf(info), std::u16string(255, u'连'));
  EXPECT_EQ(info[255], u'\0');
}

TEST(UTF16Field, EdgesOfTheCut) {
  struct Case {
    std::string text;
    std::u16string stored;  // the text that the field then holds
    std::size_t untouchedFrom;  // the first unit after the terminator that was left alone
  };
  const Case cases[] = {
      {"", u"", 1},
      {std::string(6, 'a'), u"aaaaaa", 7},            // text + zero fill the field exactly
      {std::string(7, 'a'), u"aaaaaa", 8},            // one unit too many: cut
      {std::string(20, 'a'), u"aaaaaa", 8},
      {"aaaaa\xF0\x9F\x98\x80", u"aaaaa", 8},         // the pair would be split: its high half goes too
      {"aaaa\xF0\x9F\x98\x80", u"aaaa\U0001F600", 8},  // the pair fits before the zero
  };
  for (const Case& c : cases) {
    auto field = filledField<7>();
    ASSERT_TRUE(copyUTF16(field, c.text)) << c.text;
    EXPECT_EQ(textOf(field), c.stored) << c.text;
    for (std::size_t i = c.untouchedFrom; i < field.size(); ++i) EXPECT_EQ(field[i], kUntouched) << c.text << i;
  }
}

TEST(UTF16Field, TextWithAZeroByteLeavesTheFieldUnchanged) {
  auto field = filledField<8>();
  ASSERT_TRUE(copyUTF16(field, "before"));
  const auto before = field;
  EXPECT_FALSE(copyUTF16(field, std::string("ab\0cd", 5)));
  EXPECT_FALSE(copyUTF16(field, std::string(1, '\0')));
  EXPECT_EQ(field, before);

  std::array<char16_t, 0> none;
  EXPECT_FALSE(copyUTF16(std::span<char16_t>(none), "x"));
}

TEST(UTF16Field, WorksOnAnyTwoByteUnitArray) {
  unsigned short raw[4] = {9, 9, 9, 9};
  ASSERT_TRUE(copyUTF16(raw, "Tä"));
  EXPECT_EQ(raw[0], u'T');
  EXPECT_EQ(raw[1], 0xE4);
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[3], 9);
}

TEST(UTF8ToUTF16, InvalidSequencesBecomeReplacementCharacters) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\x80z", u"a\uFFFDz"},                      // stray continuation byte
      {"\xC3", u"\uFFFD"},                           // truncated at the end
      {"\xC3z", u"\uFFFDz"},                         // missing continuation
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                 // overlong "/"
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},       // overlong, three bytes
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", u"\uFFFD"},
      {"\xE2\x80\xA2", u"\u2022"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
  };
  for (const auto& [text, units] : cases) EXPECT_EQ(utf8ToUTF16(text), units) << text;
}

TEST(UTF16PointerString, StopsAtZeroOrTheMaximum) {
  const char16_t text[] = u"abc\0def";
  const char16_t noZero[] = {u'x', u'y', u'z'};
  const char16_t pair[] = u"\U0001F600!";
  const char16_t lone[] = {0xD83D, u'!', 0};
  struct Case {
    const char16_t* text;
    long max;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, 2048, ""},
      {text, 0, ""},
      {text, -1, ""},
      {text, 1, "a"},
      {text, 3, "abc"},
      {text, 2048, "abc"},
      {noZero, 3, "xyz"},  // never reads past the maximum
      {pair, 2048, "\xF0\x9F\x98\x80!"},
      {pair, 1, "\xEF\xBF\xBD"},  // half a pair
      {lone, 2048, "\xEF\xBF\xBD!"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16PointerString(c.text, c.max), c.expected) << c.max;
}

TEST(UTF16PointerString, RoundTripOfTheAboutLinks) {
  const std::string target = "https://code.test/tavrin/隐私?q=1";
  const std::u16string units = *utf8ToUTF16(target);
  EXPECT_EQ(utf16PointerString(units.c_str(), 2048), target);
  EXPECT_EQ(utf16ToUTF8(units), target);
}

}  // namespace
}  // namespace tavrin::tray
