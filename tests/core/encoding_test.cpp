/*
 * Pins the text forms of the Base64, Base64URL and hex encoders and the malformed inputs their
 * decoders refuse.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64URLDecode(base64URLEncode(bytes)), bytes);
  }
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  // Zm9= differs from the valid Zm8= only in its last sextet, 61 against 60, which leaves a
  // nonzero bit behind "fo".
  for (const char* bad : {"Zm8", "Zm9=", "Z===", "Zm8=Zm8=", "Zm-=", "Zm8 ", "===="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  for (const char* bad : {"Zm8=", "-_9", "A", "+/8"}) EXPECT_FALSE(base64URLDecode(bad).has_value()) << bad;
}

TEST(Hex, LowerCase) { EXPECT_EQ(hexEncode(std::string_view("\x00\xab\xff", 3)), "00abff"); }

}  // namespace
}  // namespace tavrin::core
