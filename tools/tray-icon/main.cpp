// Writes an application icon file drawn from the tray icon (see icon_file.h).
//   tavrin-tray-icon OUTPUT.ico
//   tavrin-tray-icon OUTPUT.png SIZE
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>

#include "icon_file.h"

namespace {

constexpr int kLargestPNG = 1024;

// Parsing stops at the first character that is not part of the number, so the end check turns down
// "64px"; a value too large for int sets the error instead.
std::optional<int> readSize(std::string_view text) {
  int size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size() || size < 1 || size > kLargestPNG) return std::nullopt;
  return size;
}

int writeFile(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so a late failure such as a full disk shows in the stream
  // state tested next.
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", path);
    std::remove(path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With a single argument the .ico is written, whatever the name ends in.
  const bool png = argc == 3 && std::string_view(argv[1]).ends_with(".png");
  if (argc != 2 && !png) {
    std::fprintf(stderr, "usage: %s OUTPUT.ico\n       %s OUTPUT.png SIZE (1 to %d)\n", argv[0], argv[0], kLargestPNG);
    // Exit status 2 means bad arguments; 1 means drawing or writing failed.
    return 2;
  }
  std::vector<std::uint8_t> file;
  if (png) {
    auto size = readSize(argv[2]);
    if (!size) {
      std::fprintf(stderr, "size must be a whole number from 1 to %d: %s\n", kLargestPNG, argv[2]);
      return 2;
    }
    file = tavrin::tray::tavrinIconPNG(*size);
  } else {
    file = tavrin::tray::tavrinIconFile();
  }
  // Checked before writeFile, which truncates the output on opening, so a failed drawing leaves an
  // existing file untouched.
  if (file.empty()) {
    std::fputs("could not draw the icon images\n", stderr);
    return 1;
  }
  return writeFile(argv[1], file);
}
