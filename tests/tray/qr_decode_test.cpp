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
    std::ofstream(file, std::ios::binary) << png;
    // The child's standard error is what the test reads, so the decoder's output goes there.
    testing::ChildProcess zbar("/bin/sh", {"-c", "exec zbarimg --quiet --raw \"$0\" 1>&2", file.string()});
    const int status = zbar.waitForExit(30s);
    EXPECT_EQ(status, 0) << "zbarimg (Debian package zbar-tools): " << zbar.output();
    return zbar.output();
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

TEST_F(QRDecodeTest, TheLargestCodeStillDecodesAtOnePixelPerModule) {
  // 2331 bytes fill version 40 at level M: 177 modules and the quiet zone in 185 pixels.
  std::string text(2331, 'A');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto png = qrCodePNG(text, 185);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_EQ(decode(*png), text + "\n");
  EXPECT_FALSE(qrCodePNG(text + "A", 185).has_value()) << "one byte more fits no version";
  EXPECT_FALSE(qrCodePNG(text, 184).has_value()) << "one pixel less cannot hold the quiet zone";
}

}  // namespace
}  // namespace tavrin::tray
