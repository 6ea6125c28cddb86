/*
 * Exercises the file-level steps beneath the terrain store: preparing its root folder, reading and
 * writing the map selection, saving the catalog, replacing a file and verifying an object on disk.
 * Tests that touch the disk work in their own TempDir and read the result back, so modes, contents
 * and leftover names are checked as well as return values. Failures are matched by message or
 * error kind, which makes those texts part of the contract. The permission checks rest on POSIX
 * mode bits and the process umask.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/replace_file.h"
#include "terrain/store_files.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// literal list. Only the top level is listed, which is enough to reveal a temporary file left
// beside its target.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TerrainRoot, IsCreatedWithPrivateModeAndTheNotice) {
  TempDir cache;
  ::umask(022);
  // Under umask 022 a plain mkdir with mode 0777 gives 0755, so the 0700 results below show that
  // the code restricts the folders itself. The umask belongs to the whole process and is not
  // restored here.
  auto root = prepareDefaultTerrainRoot(cache.path());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, cache.path() / "Tavrin" / "TavrinTerrain");
  EXPECT_EQ(modeOf(cache.path() / "Tavrin"), 0700u);
  EXPECT_EQ(modeOf(*root), 0700u);
  auto readme = *root / "README_请勿删除_DO_NOT_DELETE.txt";
  EXPECT_EQ(modeOf(readme), 0644u);
  EXPECT_EQ(readFile(readme), terrainReadmeText());
}

TEST(TerrainRoot, NoticeIsSixteenCRLFLinesOf1028Bytes) {
  std::string_view text = terrainReadmeText();
  EXPECT_EQ(text.size(), 1028u);
  EXPECT_FALSE(text.starts_with("\xef\xbb\xbf"));
  std::vector<std::string_view> lines;
  // Each pass looks for the next CRLF and resumes two bytes after it. Text lacking a final CRLF
  // would yield npos and stop the test, so sixteen lines also means sixteen terminators.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find("\r\n", start);
    ASSERT_NE(end, std::string_view::npos) << "every line ends with CRLF";
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // This has to be fatal: the checks below index up to lines[14] without a bounds check.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "TavrinTerrain 本机地形数据 / Local Terrain Data");
  EXPECT_EQ(lines[1], std::string(53, '='));
  for (int empty : {2, 6, 9, 13}) EXPECT_TRUE(lines[empty].empty()) << empty;
  EXPECT_EQ(lines[10],
            "This folder is managed automatically by Tavrin Bridge and stores the signed terrain maps selected by the "
            "user.");
  EXPECT_EQ(lines[14], "DO NOT delete, move, rename, edit, or replace this folder or its contents.");
  // The split happens at CRLF only, so a bare LF would remain inside a line and be caught here.
  for (auto line : lines) EXPECT_EQ(line.find('\n'), std::string_view::npos);
}

TEST(TerrainRoot, AnEditedNoticeIsLeftAlone) {
  TempDir cache;
  auto root = prepareDefaultTerrainRoot(cache.path()).value();
  auto readme = root / "README_请勿删除_DO_NOT_DELETE.txt";
  writeFile(readme, "edited by the user");
  // Both ways to the notice are tried, preparing the whole root again and calling
  // ensureTerrainReadme directly. Either must succeed while keeping an existing file, whatever it
  // contains.
  ASSERT_TRUE(prepareDefaultTerrainRoot(cache.path()));
  EXPECT_EQ(readFile(readme), "edited by the user");
  ASSERT_TRUE(ensureTerrainReadme(readme));
  EXPECT_EQ(readFile(readme), "edited by the user");
}

TEST(TerrainRoot, MigratesTheLegacyFolderOnce) {
  TempDir cache;
  auto parent = cache.path() / "Tavrin";
  // The v1 folder itself becomes the new root, so that level disappears:
  // BridgeCache/v1/objects/abc must end up at TavrinTerrain/objects/abc.
  writeFile(parent / "BridgeCache" / "v1" / "terrain-selection.json", "kept");
  writeFile(parent / "BridgeCache" / "v1" / "objects" / "abc", "object");

  auto root = prepareDefaultTerrainRoot(cache.path());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(readFile(*root / "terrain-selection.json"), "kept");
  EXPECT_EQ(readFile(*root / "objects" / "abc"), "object");
  // Once v1 has moved out, BridgeCache is empty and is removed as well. The next test covers the
  // case where something else is still in it.
  EXPECT_FALSE(fs::exists(parent / "BridgeCache"));
  EXPECT_TRUE(fs::exists(*root / "README_请勿删除_DO_NOT_DELETE.txt"));

  // A legacy folder appearing later is not moved again.
  writeFile(parent / "BridgeCache" / "v1" / "late", "late");
  ASSERT_TRUE(prepareDefaultTerrainRoot(cache.path()));
  EXPECT_TRUE(fs::exists(parent / "BridgeCache" / "v1" / "late"));
  EXPECT_FALSE(fs::exists(*root / "late"));
}

TEST(TerrainRoot, KeepsANonEmptyBridgeCacheAndIgnoresALegacyFile) {
  TempDir cache;
  auto parent = cache.path() / "Tavrin";
  writeFile(parent / "BridgeCache" / "v1" / "x", "x");
  writeFile(parent / "BridgeCache" / "other", "other");
  ASSERT_TRUE(prepareDefaultTerrainRoot(cache.path()));
  EXPECT_TRUE(fs::exists(parent / "BridgeCache" / "other"));
  EXPECT_TRUE(fs::exists(parent / "TavrinTerrain" / "x"));

  TempDir second;
  // A regular file named v1 is no cache to migrate. It stays where it is, and a fresh root is
  // created without an error.
  writeFile(second.path() / "Tavrin" / "BridgeCache" / "v1", "a file, not a folder");
  auto root = prepareDefaultTerrainRoot(second.path());
  ASSERT_TRUE(root);
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_TRUE(fs::is_regular_file(second.path() / "Tavrin" / "BridgeCache" / "v1"));
}

TEST(TerrainRoot, FailedMigrationIsReported) {
  TempDir cache;
  auto parent = cache.path() / "Tavrin";
  fs::create_directories(parent / "BridgeCache" / "v1");
  // A read-only parent makes the rename fail (root would bypass permissions, so use a file
  // where the new root's name must go instead: a dangling symlink is "absent" for the lookup).
  fs::create_symlink(parent / "missing" / "target", parent / "TavrinTerrain");
  // Renaming a directory onto an existing name that is not a directory fails for every user, so
  // the result does not depend on who runs the test.
  auto root = prepareDefaultTerrainRoot(cache.path());
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().message().starts_with("migrate legacy terrain cache: ")) << root.error().message();
  // A failed move has to leave the legacy folder in place, so that its data is not lost with the
  // error.
  EXPECT_TRUE(fs::is_directory(parent / "BridgeCache" / "v1"));
}

TEST(TerrainMapID, FollowsTheRule) {
  EXPECT_TRUE(validTerrainMapID(std::string(96, 'a')));
  EXPECT_TRUE(validTerrainMapID("avg_Normandy-2.v1"));
  EXPECT_FALSE(validTerrainMapID(std::string(97, 'a')));
  // Separators, spaces, colons, control characters and non-ASCII bytes are refused, as is an empty
  // ID. The escaped \xc3\xa9 spells the UTF-8 bytes of é, so that case holds whatever the source
  // encoding.
  for (const char* id : {"", "a b", "a/b", "a\\b", "é", "a\xc3\xa9", "a:b", "a\nb"}) EXPECT_FALSE(validTerrainMapID(id)) << id;
}

TEST(TerrainSelection, LoadsAndRefusesDamagedFiles) {
  TempDir dir;
  auto file = dir.path() / "terrain-selection.json";
  // An absent file means nothing has been selected yet. An existing file with no content is
  // different and is refused in the table below.
  EXPECT_EQ(loadTerrainSelection(file).value(), std::set<std::string>{});

  struct Case {
    const char* content;
    const char* message;
  };
  // Two messages keep apart a document of the wrong shape and a well-formed one with a bad ID. A
  // single bad ID rejects the whole file: "ok" is not salvaged from the list holding "not ok".
  const Case cases[] = {
      {R"({"schema_version":2,"map_ids":["a"]})", "terrain selection is invalid"},
      {"not json", "terrain selection is invalid"},
      {"", "terrain selection is invalid"},
      {R"({"map_ids":["a"]})", "terrain selection is invalid"},
      {R"({"schema_version":"1"})", "terrain selection is invalid"},
      {R"({"schema_version":1,"map_ids":"a"})", "terrain selection is invalid"},
      {R"({"schema_version":1,"map_ids":[1]})", "terrain selection is invalid"},
      {R"([1])", "terrain selection is invalid"},
      {R"({"schema_version":1,"map_ids":["ok","not ok"]})", "terrain selection contains an invalid map"},
      {R"({"schema_version":1,"map_ids":[""]})", "terrain selection contains an invalid map"},
  };
  for (const auto& c : cases) {
    writeFile(file, c.content);
    auto loaded = loadTerrainSelection(file);
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ(loaded.error().message(), c.message) << c.content;
  }

  // Unknown keys are ignored, and the set drops the repeated "b", so b, a, b loads as a and b.
  writeFile(file, R"({"extra":true,"schema_version":1,"map_ids":["b","a","b"]})");
  EXPECT_EQ(loadTerrainSelection(file).value(), (std::set<std::string>{"a", "b"}));
  writeFile(file, R"({"schema_version":1})");
  EXPECT_EQ(loadTerrainSelection(file).value(), std::set<std::string>{});
  // A null list counts as an absent one, whereas a string in its place is refused above.
  writeFile(file, R"({"schema_version":1,"map_ids":null})");
  EXPECT_EQ(loadTerrainSelection(file).value(), std::set<std::string>{});
}

TEST(TerrainSelection, IsWrittenCompactlyAndPrivately) {
  TempDir dir;
  auto file = dir.path() / "terrain-selection.json";
  ASSERT_TRUE(saveTerrainSelection(file, {}));
  // The bytes are compared exactly, which pins the key order and the lack of white space.
  EXPECT_EQ(readFile(file), R"({"schema_version":1,"map_ids":[]})");
  ASSERT_TRUE(saveTerrainSelection(file, {"a", "b.c"}));
  EXPECT_EQ(readFile(file), R"({"schema_version":1,"map_ids":["a","b.c"]})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"terrain-selection.json"});
  EXPECT_EQ(loadTerrainSelection(file).value(), (std::set<std::string>{"a", "b.c"}));
}

TEST(VerifiedCatalog, IsBoundedAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto file = dir.path() / "terrain-catalog.json";
  // The two sizes sit just outside the accepted range of 1 to 4,194,304 bytes (4 × 1024 × 1024).
  for (std::size_t size : {std::size_t(0), std::size_t(4'194'305)}) {
    auto saved = saveVerifiedCatalog(file, std::string(size, 'x'));
    ASSERT_FALSE(saved) << size;
    EXPECT_EQ(saved.error().message(), "terrain catalog is unavailable or oversized");
  }
  EXPECT_FALSE(fs::exists(file));
  // A run of x is not JSON, yet it is saved: only the length is checked here, so verifying the
  // content is the caller's duty before this call.
  ASSERT_TRUE(saveVerifiedCatalog(file, std::string(4'194'304, 'x')));
  EXPECT_EQ(fs::file_size(file), 4'194'304u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"terrain-catalog.json"});
}

TEST(ReplaceFile, FailureKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  auto target = dir.path() / "terrain-catalog.json";
  writeFile(target / "inside", "old");
  auto saved = saveVerifiedCatalog(target, "{}");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("atomic file replacement failed: ")) << saved.error().message();
  EXPECT_EQ(readFile(target / "inside"), "old");
  // The folder's own name is the only one left, so the temporary file did not outlive the failed
  // replacement.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"terrain-catalog.json"});
}

TEST(ReplaceFile, ReplacesInOneStepAndRefusesNul) {
  TempDir dir;
  writeFile(dir.path() / "new", "new");
  writeFile(dir.path() / "target", "old");
  ASSERT_TRUE(platform::replaceFile(dir.path() / "new", dir.path() / "target"));
  EXPECT_EQ(readFile(dir.path() / "target"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));

  // The explicit length 3 keeps the NUL inside the string. Passed on as a C string, the name would
  // end at "a" and refer to a different file.
  auto nul = platform::replaceFile(dir.path() / std::string("a\0b", 3), dir.path() / "target");
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message().starts_with("atomic file replacement failed: "));
  EXPECT_EQ(readFile(dir.path() / "target"), "new");
}

TEST(VerifyDiskObject, ChecksSizeThenStreamedDigest) {
  TempDir dir;
  std::string content(300'000, 'g');  // several read chunks
  auto file = dir.path() / "object";
  writeFile(file, content);
  std::string digest = sha256Hex(content);
  std::int64_t size = std::int64_t(content.size());

  auto match = verifyDiskObject(file, size, digest);
  EXPECT_TRUE(match.matches);
  EXPECT_FALSE(match.error);

  std::string altered = content;
  // One byte changes in the middle and the length stays 300,000, so only a digest over the whole
  // content can notice it.
  altered[150'000] = 'h';
  writeFile(file, altered);
  auto wrongContent = verifyDiskObject(file, size, digest);
  EXPECT_FALSE(wrongContent.matches);
  EXPECT_FALSE(wrongContent.error) << "a mismatch is an answer, not an error";

  auto wrongSize = verifyDiskObject(file, size + 1, digest);
  EXPECT_FALSE(wrongSize.matches);
  EXPECT_FALSE(wrongSize.error);

  // Here too matches is false, so a caller must look at error to tell a file that could not be
  // read from one with the wrong content.
  auto missing = verifyDiskObject(dir.path() / "absent", size, digest);
  EXPECT_FALSE(missing.matches);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->is(core::ErrorKind::notFound));
}

TEST(ReadFileLimited, EnforcesItsLimitAtTheEdge) {
  TempDir dir;
  writeFile(dir.path() / "f", std::string(10, 'x'));
  // The limit is inclusive: 10 bytes pass with a limit of 10. With a limit of 9 the read fails
  // instead of returning the first 9 bytes.
  EXPECT_EQ(readFileLimited(dir.path() / "f", 10).value().size(), 10u);
  auto over = readFileLimited(dir.path() / "f", 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(core::ErrorKind::tooLarge));
  EXPECT_TRUE(readFileLimited(dir.path() / "none", 9).error().is(core::ErrorKind::notFound));
}

}  // namespace
}  // namespace tavrin::terrain
