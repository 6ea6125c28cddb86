#include "pairing/pairing_codes.h"

#include <gtest/gtest.h>

#include <set>

#include "core/encoding.h"

namespace tavrin::pairing {
namespace {

TEST(PairingCodes, NormalizeAcceptsWhatUsersType) {
  struct Case {
    std::string typed;
    std::string stored;
  } cases[] = {
      {"ABCD-EFGH", "ABCDEFGH"},   {"abcd-efgh", "ABCDEFGH"},  {"abcd efgh", "ABCDEFGH"},
      {"  AbCd-EfGh\t\n", "ABCDEFGH"}, {"A-B C-D E F G H", "ABCDEFGH"}, {"ABCDEFGH", "ABCDEFGH"},
      {"0OIL", "0OIL"},  // look-alikes are not mapped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePairingCode(c.typed), c.stored) << c.typed;
}

TEST(PairingCodes, FormatSplitsOnlyEightCharacterCodes) {
  EXPECT_EQ(formatPairingCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(formatPairingCode(""), "");
  EXPECT_EQ(formatPairingCode("ABCDEFG"), "ABCDEFG");
  EXPECT_EQ(formatPairingCode("ABCDEFGHJ"), "ABCDEFGHJ");
}

TEST(PairingCodes, RandomCodeUsesTheAlphabetInTwoGroups) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = randomPairingCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 9u);
    EXPECT_EQ((*code)[4], '-');
    std::string plain = normalizePairingCode(*code);
    ASSERT_EQ(plain.size(), 8u);
    for (char c : plain) {
      EXPECT_NE(kPairingCodeAlphabet.find(c), std::string_view::npos) << *code;
      seen.insert(c);
    }
  }
  // 1600 draws from 32 characters reach all of them unless the mapping is broken.
  EXPECT_EQ(seen.size(), kPairingCodeAlphabet.size());
}

TEST(PairingCodes, RandomBase64URLHasTheDocumentedLengths) {
  auto token = randomBase64URL(32);
  auto id = randomBase64URL(24);
  ASSERT_TRUE(token && id);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto decoded = core::base64URLDecode(*token);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 32u);
  EXPECT_NE(*randomBase64URL(32), *token);
}

TEST(PairingCodes, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tavrin::pairing
