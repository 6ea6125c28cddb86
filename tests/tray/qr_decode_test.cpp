// The pairing page's QR codes read back by a real decoder (zbarimg, Debian package zbar-tools):
// what a phone's camera scans is exactly the URL the page encodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "support/child_process.h"
#include "tray/qr_png.h"

namespace tavrin::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QRDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tavrin-qr-" + std::to_string(random()) + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // What zbarimg reads from the PNG: each code's text on a line of its own.
  std::string decode(const std::string& png) {
    const fs::path file = dir_ / "code.png";
    const fs::path text = dir_ / "code.txt";
    std::ofstream(file, std::ios::binary) << png;
    testing::ChildProcess zbar("/bin/sh", {"-c", "exec zbarimg --quiet --raw --nodbus \"$0\" >\"$1\"", file.string(),
                                           text.string()});
    const int status = zbar.waitForExit(30s);
    EXPECT_EQ(status, 0) << "zbarimg (Debian package zbar-tools): " << zbar.output();
    std::ifstream in(text, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(QRDecodeTest, PairingURLsDecodeToThemselves) {
  const std::string token = "q3J0cX8Zr2mWc1nS0aUeYkT4vB7hLpGdEoIuNfHjKxA";
  const std::string urls[] = {
      "http://192.168.1.20:49152/mobile/Standard/#mobile-edition=Standard&mobile-pairing=" + token,
      "http://[fd12:3456:789a:1::20]:49152/mobile/Standard/#mobile-edition=Standard&mobile-pairing=" + token,
      // The Enhanced edition's hand-off, the longest URL the page shows.
      "https://tavrin.app/mobile/Enhanced/?handoff=bridge-tray#bridge-pairing=b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e6"
      "&mobile-edition=Enhanced&mobile-lan=https%3A%2F%2F192.168.100.200%3A49152%2Fmobile%2FEnhanced%2F"
      "&mobile-pairing=" + token + "&mobile-tray=1&pairing-expires=2026-12-18T12%3A34%3A56.789Z",
      "x",
  };
  for (const auto& url : urls) {
    auto png = qrCodePNG(url);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    EXPECT_EQ(decode(*png), url + "\n");
  }
}

TEST_F(QRDecodeTest, TheLargestCodeHoldsItsWholeText) {
  // 2331 bytes fill version 40 at level M: 177 modules and the quiet zone, 185 in all.
  std::string text(2331, 'A');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto png = qrCodePNG(text, 2 * 185);  // two pixels a module: the decoder needs more than one
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_TRUE(decode(*png) == text + "\n") << "the decoder read another text";
  EXPECT_TRUE(qrCodePNG(text, 185).has_value()) << "one pixel a module fits";
  EXPECT_FALSE(qrCodePNG(text, 184).has_value()) << "one pixel less cannot hold the quiet zone";
  EXPECT_FALSE(qrCodePNG(text + "A", 2 * 185).has_value()) << "one byte more fits no version";
}

}  // namespace
}  // namespace tavrin::tray
