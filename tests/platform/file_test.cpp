/*
 * Tests the file functions against real files in a folder made for each test. Their results have
 * two layers: the outer one says whether the call worked, and the inner one, where there is one,
 * holds the answer, such as whether a folder was newly made. Most tests write through writeNew and
 * read back through readAll, so they also depend on File creating, writing, flushing, closing and
 * reading correctly. Modes are checked only outside Windows.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/replace_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("tavrin-file-test-" + std::to_string(random()));
    // create_directory gives false for a name already in use, so a clash of random numbers fails
    // the test instead of sharing a folder.
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail a finished test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static std::string readAll(const fs::path& path) {
    auto file = File::openForReading(path);
    // EXPECT is used because ASSERT needs a function returning void. The explicit return below
    // then keeps a failed open from being read.
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return {};
    std::string content;
    char buffer[3];  // smaller than the content: reads come in pieces
    for (;;) {
      auto count = file->read(buffer, sizeof buffer);
      EXPECT_TRUE(count) << count.error().message();
      // A count of zero marks the end of the file; a failed read also ends here and returns the
      // part read so far.
      if (!count || *count == 0) return content;
      content.append(buffer, *count);
    }
  }

  static void writeNew(const fs::path& path, std::string_view bytes) {
    auto created = File::createNew(path, Access::ownerOnly);
    ASSERT_TRUE(created) << created.error().message();
    // The outer result can be good while the inner one is empty, which means that the name was
    // taken, so both are checked before use.
    ASSERT_TRUE(*created);
    ASSERT_TRUE((*created)->writeAll(bytes));
    ASSERT_TRUE((*created)->flush());
    ASSERT_TRUE((*created)->close());
  }

  fs::path folder_;
};

// Non-ASCII user and file names, as in C:\Users\Łukasz\AppData\Local and the store's notice.
TEST_F(FileTest, NamesOutsideASCIIWorkFromFolderToFile) {
  for (std::string_view user : {"Łukasz", "Jürgen Groß", "玩家", "plain"}) {
    SCOPED_TRACE(std::string(user));
    fs::path local = folder_ / pathFromText(user) / "AppData" / "Local";
    fs::path partial;
    // Makes one level at a time, parent before child: "Łukasz", then "Łukasz/AppData", then
    // "Łukasz/AppData/Local". Each must be reported as new.
    for (const auto& element : local.lexically_relative(folder_)) {
      partial /= element;
      auto made = makeDirectory(folder_ / partial, Access::ownerOnly);
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_TRUE(*made);
    }
    // Sizes count bytes, not letters: "Łukasz" is 7 bytes in UTF-8. The added 1 skips the
    // separator after the folder.
    EXPECT_EQ(pathText(local).substr(pathText(folder_).size() + 1, user.size()), user);
    fs::path notice = local / pathFromText("README_请勿删除_DO_NOT_DELETE.txt");
    writeNew(notice, "数据 data");
    EXPECT_EQ(readAll(notice), "数据 data");
    auto size = fileSize(notice);
    ASSERT_TRUE(size) << size.error().message();
    // The expected size is in bytes: two characters of three bytes each and five of ASCII make 11.
    EXPECT_EQ(*size, static_cast<std::int64_t>(std::string("数据 data").size()));
    // The notice is the only entry in this user's folder, so the first one listed must be it.
    auto listed = fs::directory_iterator(local)->path().filename();
    EXPECT_EQ(pathText(listed), "README_请勿删除_DO_NOT_DELETE.txt");
  }
}

TEST_F(FileTest, CreateNewNeverTakesAnExistingName) {
  const fs::path path = folder_ / "once";
  writeNew(path, "first");
  // A taken name is a normal answer, not an error: the call succeeds with an empty inner result.
  // The different access asked for must not matter either.
  auto again = File::createNew(path, Access::everyoneReads);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(readAll(path), "first");
}

TEST_F(FileTest, WritingStartsFromEmptyOrAtTheEnd) {
  const fs::path path = folder_ / "part";
  struct Step {
    WriteStart start;
    std::string_view bytes;
    std::string_view after;
  };
  // The steps share one file and run in order, each starting from what the one before left behind.
  // The last writes nothing and shows that opening at the end keeps the content.
  const Step steps[] = {
      {WriteStart::atEnd, "abc", "abc"},        // created when missing
      {WriteStart::atEnd, "def", "abcdef"},     // resumed
      {WriteStart::fromEmpty, "xy", "xy"},      // started again
      {WriteStart::atEnd, "", "xy"},
  };
  for (const auto& step : steps) {
    auto file = File::openForWriting(path, step.start);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->writeAll(step.bytes));
    file->startWriteback(0, static_cast<std::int64_t>(step.bytes.size()));
    auto size = file->size();
    ASSERT_TRUE(size) << size.error().message();
    // size() covers the whole file, not just this write: the second step writes 3 bytes and
    // expects 6.
    EXPECT_EQ(*size, static_cast<std::int64_t>(step.after.size()));
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(file->close()) << "closing twice is harmless";
    EXPECT_EQ(readAll(path), step.after);
  }
}

// Two processes may log to one file (a second start finds the first): each write lands at the end.
TEST_F(FileTest, AppendersNeverOverwriteEachOther) {
  const fs::path path = folder_ / "shared.log";
  // Both are opened while the file is empty. If each kept a position of its own, "second 1" would
  // start at 0 and overwrite the 8 bytes of "first 1" and its line break.
  auto first = File::openForWriting(path, WriteStart::atEnd);
  auto second = File::openForWriting(path, WriteStart::atEnd);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->writeAll("first 1\n"));
  ASSERT_TRUE(second->writeAll("second 1\n"));
  ASSERT_TRUE(first->writeAll("first 2\n"));
  EXPECT_TRUE(first->flush()) << "an appending file can still be flushed";
  ASSERT_TRUE(first->close() && second->close());
  EXPECT_EQ(readAll(path), "first 1\nsecond 1\nfirst 2\n");
}

TEST_F(FileTest, MissingPathsAreNotFoundAndNamedInTheError) {
  const fs::path missing = folder_ / "missing";
  auto opened = File::openForReading(missing);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(core::ErrorKind::notFound));
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(opened.error().message().rfind("open " + pathText(missing) + ": ", 0), 0u) << opened.error().message();

  auto size = fileSize(missing);
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().is(core::ErrorKind::notFound));
  // A missing path is an error here, not a plain "no"; that answer is kept for things that exist
  // but are not folders.
  auto folder = isDirectory(missing);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(core::ErrorKind::notFound));
  auto removed = removeFile(missing);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(core::ErrorKind::notFound));
  // A missing parent folder is an error, unlike a taken name, which gives an empty result.
  auto inMissingFolder = File::createNew(missing / "file", Access::ownerOnly);
  ASSERT_FALSE(inMissingFolder);
  EXPECT_TRUE(inMissingFolder.error().is(core::ErrorKind::notFound));
  EXPECT_EQ(inMissingFolder.error().message().rfind("create ", 0), 0u) << inMissingFolder.error().message();
}

TEST_F(FileTest, FoldersAreMadeOnceAndToldFromFiles) {
  const fs::path sub = folder_ / "sub";
  auto made = makeDirectory(sub, Access::ownerOnly);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  // Making it again succeeds but answers false, so callers can tell a new folder from one that was
  // there.
  made = makeDirectory(sub, Access::ownerOnly);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  writeNew(sub / "file", "x");
  auto subIsFolder = isDirectory(sub);
  ASSERT_TRUE(subIsFolder) << subIsFolder.error().message();
  EXPECT_TRUE(*subIsFolder);
  auto fileIsFolder = isDirectory(sub / "file");
  ASSERT_TRUE(fileIsFolder) << fileIsFolder.error().message();
  EXPECT_FALSE(*fileIsFolder);
  made = makeDirectory(sub / "file", Access::ownerOnly);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "a file of that name counts as existing";

  removeEmptyDirectory(sub);
  EXPECT_TRUE(fs::exists(sub)) << "a folder with a file stays";
  ASSERT_TRUE(removeFile(sub / "file"));
  removeEmptyDirectory(sub);
  EXPECT_FALSE(fs::exists(sub));
}

TEST_F(FileTest, RenameAndReplace) {
  writeNew(folder_ / "a", "A");
  ASSERT_TRUE(renameTo(folder_ / "a", folder_ / "b"));
  EXPECT_FALSE(fs::exists(folder_ / "a"));
  EXPECT_EQ(readAll(folder_ / "b"), "A");

  writeNew(folder_ / "c", "C");
  // Unlike the rename above, the target exists here and its old content has to give way.
  ASSERT_TRUE(replaceFile(folder_ / "c", folder_ / "b"));
  EXPECT_EQ(readAll(folder_ / "b"), "C");
  EXPECT_FALSE(fs::exists(folder_ / "c"));

  // The first replacement used up "c", so this one has no source and must fail without touching
  // the target.
  auto failed = replaceFile(folder_ / "c", folder_ / "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("atomic file replacement failed: ", 0), 0u);
  EXPECT_EQ(readAll(folder_ / "b"), "C") << "the target keeps its content";
}

TEST(PathText, RoundTripsUTF8) {
  // The emoji lies beyond the 16-bit range and needs two units where paths are wide, and the empty
  // text must stay empty.
  for (std::string_view text : {"", "plain", "Łukasz", "README_请勿删除_DO_NOT_DELETE.txt", "😀 emoji"}) {
    EXPECT_EQ(pathText(pathFromText(text)), text);
  }
}

#ifndef _WIN32
// The creation mask belongs to the whole process and would change the modes seen, so it is set to
// a known 022, which takes nothing from 0644 or 0755.
TEST_F(FileTest, ModesFollowTheAccess) {
  ::umask(022);
  struct Case {
    Access access;
    unsigned fileMode;
    unsigned folderMode;
  };
  for (auto [access, fileMode, folderMode] : {Case{Access::ownerOnly, 0600, 0700}, Case{Access::everyoneReads, 0644, 0755}}) {
    // The number is written in decimal, so 0600 gives "file384" and 0644 gives "file420"; the
    // names differ and both cases create new files.
    const fs::path file = folder_ / ("file" + std::to_string(fileMode));
    const fs::path sub = folder_ / ("folder" + std::to_string(folderMode));
    auto created = File::createNew(file, access);
    ASSERT_TRUE(created && *created);
    ASSERT_TRUE(makeDirectory(sub, access));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, fileMode);
    ASSERT_EQ(::stat(sub.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, folderMode);
  }
  // The owner-only mode comes back even when the creation mask took more away.
  ::umask(0277);
  // With the mask 0277 a requested 0600 becomes 0400, so the final 0600 can only come from
  // restrictToOwner. The mask is put back before the assertions, so a failure does not leave it
  // behind.
  auto file = File::createNew(folder_ / "masked", Access::ownerOnly);
  ::umask(022);
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->restrictToOwner());
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "masked").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}
#endif

}  // namespace
}  // namespace tavrin::platform
