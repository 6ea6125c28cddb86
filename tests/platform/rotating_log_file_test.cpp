#include "platform/rotating_log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

class RotatingLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("tavrin-log-test-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(folder_));
    current_ = folder_ / "tavrin-bridge.log";
    rotated_ = folder_ / "tavrin-bridge.1.log";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void writeAll(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path folder_;
  fs::path current_;
  fs::path rotated_;
};

TEST_F(RotatingLogFileTest, KeepsAtMostTwiceTheLimitInWholeLines) {
  constexpr std::int64_t limit = 100;
  RotatingLogFile log(current_, rotated_, limit);
  const std::regex record(R"(record (\d+) x*)");
  int rotations = 0;
  std::size_t previousSize = 0;
  for (int n = 0; n < 300; ++n) {
    log.write("record " + std::to_string(n) + " " + std::string(static_cast<std::size_t>(n % 41), 'x'));
    const std::string older = fs::exists(rotated_) ? readAll(rotated_) : "";
    const std::string newer = readAll(current_);
    ASSERT_LE(older.size(), static_cast<std::size_t>(limit)) << "after record " << n;
    ASSERT_LE(newer.size(), static_cast<std::size_t>(limit)) << "after record " << n;
    if (newer.size() < previousSize) ++rotations;  // a fresh file holds this record alone
    previousSize = newer.size();

    // Both files hold whole records, oldest first, none lost between them, ending with this one.
    std::istringstream lines(older + newer);
    std::vector<int> numbers;
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, record)) << "a cut line: " << line;
      numbers.push_back(std::stoi(match[1]));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), n);
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  }
  EXPECT_GT(rotations, 50);
}

TEST_F(RotatingLogFileTest, RotatesOnlyWhenARecordWouldPassTheLimit) {
  writeAll(current_, "earlier run\n");  // 12 bytes kept from the run before
  RotatingLogFile log(current_, rotated_, 20);
  log.write("1234567");  // exactly 20 bytes
  EXPECT_EQ(readAll(current_), "earlier run\n1234567\n");
  EXPECT_FALSE(fs::exists(rotated_));
  log.write("");  // one byte more
  EXPECT_EQ(readAll(rotated_), "earlier run\n1234567\n");
  EXPECT_EQ(readAll(current_), "\n");
}

TEST_F(RotatingLogFileTest, ALineLongerThanTheLimitIsShortenedAtACharacterBoundary) {
  RotatingLogFile log(current_, rotated_, 8);
  log.write("abcdefg");  // 8 bytes with its newline: fits
  log.write("abcdef\xC3\xA9z");  // the cut would fall inside the two-byte é
  EXPECT_EQ(readAll(rotated_), "abcdefg\n");
  EXPECT_EQ(readAll(current_), "abcdef\n");
}

TEST_F(RotatingLogFileTest, AFailedRotationWritesOnUpToTwiceTheLimitUntilItSucceeds) {
  fs::create_directories(rotated_ / "in the way");  // nothing can replace a folder that holds something
  RotatingLogFile log(current_, rotated_, 10);
  log.write("12345678");
  log.write("past");   // the rotation fails; the record goes on into the full file
  log.write("12345");  // 20 bytes: twice the limit, still taken
  log.write("x");      // one past twice the limit: dropped
  EXPECT_EQ(readAll(current_), "12345678\npast\n12345\n");
  fs::remove_all(rotated_);
  log.write("kept");
  EXPECT_EQ(readAll(rotated_), "12345678\npast\n12345\n");
  EXPECT_EQ(readAll(current_), "kept\n");
}

TEST_F(RotatingLogFileTest, AFileThatCannotBeOpenedTakesNothing) {
  const fs::path missing = folder_ / "missing" / "tavrin-bridge.log";
  RotatingLogFile log(missing, folder_ / "missing" / "tavrin-bridge.1.log", 10);
  log.write("dropped");
  log.write(std::string(20, 'x'));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(RotatingLogFileTest, AFileThatCouldNotBeOpenedIsOpenedAgainAtALaterRecord) {
  using namespace std::chrono_literals;
  const fs::path later = folder_ / "made later";
  auto now = std::chrono::steady_clock::time_point{};
  RotatingLogFile log(later / "tavrin-bridge.log", later / "tavrin-bridge.1.log", 100, [&] { return now; });
  log.write("dropped: no folder");
  ASSERT_TRUE(fs::create_directory(later));
  now += RotatingLogFile::kReopenInterval - 1ms;
  log.write("dropped: too soon to try again");
  EXPECT_FALSE(fs::exists(later / "tavrin-bridge.log"));
  now += 1ms;
  log.write("kept");
  log.write("kept too");
  EXPECT_EQ(readAll(later / "tavrin-bridge.log"), "kept\nkept too\n");
}

TEST_F(RotatingLogFileTest, AReaderMayHoldTheFileOpen) {
  RotatingLogFile log(current_, rotated_, 10);
  log.write("first");
  {
    std::ifstream reader(current_, std::ios::binary);  // as a text editor or a copy opens it
    ASSERT_TRUE(reader.is_open());
    log.write("second");  // past the limit: the held file is to be rotated
    std::string line;
    ASSERT_TRUE(std::getline(reader, line));
    EXPECT_EQ(line, "first");
#ifdef _WIN32
    // A reader that does not share deletion keeps the name in place: the rotation waits for it to
    // close, and the record that needed it goes on into the full file.
    EXPECT_FALSE(fs::exists(rotated_));
    EXPECT_EQ(readAll(current_), "first\nsecond\n");
#else
    EXPECT_EQ(readAll(rotated_), "first\n");
    EXPECT_EQ(readAll(current_), "second\n");
#endif
  }
  log.write("third");
#ifdef _WIN32
  EXPECT_EQ(readAll(rotated_), "first\nsecond\n");
#else
  EXPECT_EQ(readAll(rotated_), "second\n");
#endif
  EXPECT_EQ(readAll(current_), "third\n");
}

#ifdef _WIN32
// File Explorer copies with CopyFileW while the Bridge writes.
TEST_F(RotatingLogFileTest, ACopyWhileWritingTakesWholeLines) {
  RotatingLogFile log(current_, rotated_, 1 << 20);
  log.write("first");
  const fs::path copy = folder_ / "sent.log";
  ASSERT_TRUE(CopyFileW(current_.c_str(), copy.c_str(), TRUE)) << GetLastError();
  log.write("second");
  EXPECT_EQ(readAll(copy), "first\n");
  EXPECT_EQ(readAll(current_), "first\nsecond\n");
}
#endif

}  // namespace
}  // namespace tavrin::platform
