// The manifest reader: Boost.JSON's event parser writes the members straight into the record.
// Building a JSON tree first and copying out of it cost more than all the checks that follow on
// a 4 MiB catalog. The result is the one a tree reading gives: the last of repeated members wins,
// a null member counts as absent, unknown members are skipped whatever they hold, and of several
// wrongly typed members the one reported comes first in the order of `Member` (header, signature,
// files), then files in document order.
#include <boost/json/basic_parser_impl.hpp>

#include <array>

#include "terrain/json_fields.h"
#include "terrain/manifest.h"

namespace tavrin::terrain {

namespace {

// Members whose type is checked, in the order a wrong type is reported.
enum class Member {
  schemaVersion,
  terrainPackId,
  terrainRevision,
  mapCount,
  totalSizeBytes,
  signature,
  algorithm,
  keyId,
  signatureText,
  files,
  count
};
constexpr std::array<std::string_view, std::size_t(Member::count)> memberNames = {
    "schema_version", "terrain_pack_id", "terrain_revision", "map_count", "total_size_bytes",
    "manifest_signature", "algorithm", "key_id", "signature", "files"};

// The members of one `files` entry, in the order a wrong type is reported; `entry` is the entry
// itself (neither an object nor null).
enum class FileMember { entry, path, asset, sha256, sizeBytes, count };
constexpr std::array<std::string_view, std::size_t(FileMember::count)> fileMemberNames = {
    "files", "path", "asset", "sha256", "size_bytes"};

class ManifestHandler {
 public:
  // The limits of Boost.JSON's own tree parser, so that both accept the same documents.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  TerrainManifest manifest;

  // The first wrong type in report order, or empty.
  std::string_view wrongTypeName() const {
    if (documentNotObject_) return "manifest";
    for (std::size_t i = 0; i < wrong_.size(); ++i) {
      if (wrong_[i]) return memberNames[i];
    }
    return firstFileError_;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    switch (slot()) {
      case Slot::document: level_ = Level::top; break;
      case Slot::signature:
        resetSignature();
        level_ = Level::signature;
        break;
      case Slot::fileEntry:
        beginFile();
        level_ = Level::file;
        break;
      default: skipContainer(); break;
    }
    return true;
  }

  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (skipDepth_ > 0) return --skipDepth_, true;
    if (level_ == Level::file) {
      endFile();
      level_ = Level::files;
    } else {
      level_ = level_ == Level::signature ? Level::top : Level::document;
    }
    return true;
  }

  bool on_array_begin(boost::system::error_code&) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (slot() == Slot::files) {
      resetFiles();
      level_ = Level::files;
    } else {
      skipContainer();
    }
    return true;
  }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (skipDepth_ > 0) return --skipDepth_, true;
    level_ = Level::top;  // the only array read is `files`
    return true;
  }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (skipDepth_ == 0) keyText_.append(part.data(), part.size());
    return true;
  }

  bool on_key(boost::json::string_view last, std::size_t, boost::system::error_code&) {
    if (skipDepth_ > 0) return true;
    std::string_view name(last.data(), last.size());
    if (!keyText_.empty()) name = keyText_.append(name);
    key_ = keyOf(name);
    keyText_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (skipDepth_ > 0) return true;
    if (!inString_) {
      inString_ = true;
      stringTarget_ = beginString();
    }
    if (stringTarget_) stringTarget_->append(part.data(), part.size());
    return true;
  }

  bool on_string(boost::json::string_view last, std::size_t, boost::system::error_code&) {
    if (skipDepth_ > 0) return true;
    std::string* target = inString_ ? stringTarget_ : beginString();
    if (target) target->append(last.data(), last.size());
    inString_ = false;
    stringTarget_ = nullptr;
    return true;
  }

  bool on_int64(std::int64_t value, boost::json::string_view, boost::system::error_code&) {
    if (skipDepth_ > 0) return true;
    if (slot() == Slot::integer) {
      *integerTarget() = value;
      currentFlag(false);
    } else {
      wrongType();
    }
    return true;
  }

  bool on_uint64(std::uint64_t value, boost::json::string_view, boost::system::error_code&) {
    if (skipDepth_ > 0) return true;
    if (slot() == Slot::integer && value <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      *integerTarget() = std::int64_t(value);
      currentFlag(false);
    } else {
      wrongType();
    }
    return true;
  }

  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    if (skipDepth_ == 0) wrongType();
    return true;
  }

  bool on_bool(bool, boost::system::error_code&) {
    if (skipDepth_ == 0) wrongType();
    return true;
  }

  // Null counts as absent: the member goes back to its default, a repeated one too.
  bool on_null(boost::system::error_code&) {
    if (skipDepth_ > 0) return true;
    switch (slot()) {
      case Slot::text:
        textTarget()->clear();
        currentFlag(false);
        break;
      case Slot::integer:
        *integerTarget() = 0;
        currentFlag(false);
        break;
      case Slot::files: resetFiles(); break;
      case Slot::signature: resetSignature(); break;
      case Slot::fileEntry:  // reads as an entry without members
        beginFile();
        endFile();
        break;
      case Slot::document:
      case Slot::unknown: break;
    }
    return true;
  }

 private:
  enum class Level { document, top, files, file, signature };
  enum class Key { other, schemaVersion, terrainPackId, terrainRevision, mapCount, totalSizeBytes, files, signature,
                   algorithm, keyId, signatureText, path, asset, sha256, sizeBytes };
  // What the next value is read as.
  enum class Slot { unknown, document, text, integer, files, signature, fileEntry };

  Key keyOf(std::string_view name) const {
    static constexpr std::pair<std::string_view, Key> top[] = {
        {"schema_version", Key::schemaVersion},     {"terrain_pack_id", Key::terrainPackId},
        {"terrain_revision", Key::terrainRevision}, {"map_count", Key::mapCount},
        {"total_size_bytes", Key::totalSizeBytes},  {"files", Key::files},
        {"manifest_signature", Key::signature}};
    static constexpr std::pair<std::string_view, Key> file[] = {
        {"path", Key::path}, {"asset", Key::asset}, {"sha256", Key::sha256}, {"size_bytes", Key::sizeBytes}};
    static constexpr std::pair<std::string_view, Key> signature[] = {
        {"algorithm", Key::algorithm}, {"key_id", Key::keyId}, {"signature", Key::signatureText}};
    auto find = [&](const auto& table) {
      for (auto [text, key] : table) {
        if (text == name) return key;
      }
      return Key::other;
    };
    switch (level_) {
      case Level::top: return find(top);
      case Level::file: return find(file);
      case Level::signature: return find(signature);
      default: return Key::other;
    }
  }

  Slot slot() const {
    switch (level_) {
      case Level::document: return Slot::document;
      case Level::files: return Slot::fileEntry;
      default: break;
    }
    switch (key_) {
      case Key::other: return Slot::unknown;
      case Key::files: return Slot::files;
      case Key::signature: return Slot::signature;
      case Key::schemaVersion:
      case Key::mapCount:
      case Key::totalSizeBytes:
      case Key::sizeBytes: return Slot::integer;
      default: return Slot::text;
    }
  }

  std::string* textTarget() {
    switch (key_) {
      case Key::terrainPackId: return &manifest.terrainPackId;
      case Key::terrainRevision: return &manifest.terrainRevision;
      case Key::algorithm: return &manifest.manifestSignature.algorithm;
      case Key::keyId: return &manifest.manifestSignature.keyId;
      case Key::signatureText: return &manifest.manifestSignature.signature;
      case Key::path: return &manifest.files.back().path;
      case Key::asset: return &manifest.files.back().asset;
      case Key::sha256: return &manifest.files.back().sha256;
      default: return nullptr;
    }
  }

  std::int64_t* integerTarget() {
    switch (key_) {
      case Key::schemaVersion: return &manifest.schemaVersion;
      case Key::mapCount: return &manifest.mapCount;
      case Key::totalSizeBytes: return &manifest.totalSizeBytes;
      case Key::sizeBytes: return &manifest.files.back().sizeBytes;
      default: return nullptr;
    }
  }

  // Sets the type-error flag of the current member: the last of repeated members decides.
  void currentFlag(bool wrong) {
    switch (key_) {
      case Key::schemaVersion: wrong_[std::size_t(Member::schemaVersion)] = wrong; break;
      case Key::terrainPackId: wrong_[std::size_t(Member::terrainPackId)] = wrong; break;
      case Key::terrainRevision: wrong_[std::size_t(Member::terrainRevision)] = wrong; break;
      case Key::mapCount: wrong_[std::size_t(Member::mapCount)] = wrong; break;
      case Key::totalSizeBytes: wrong_[std::size_t(Member::totalSizeBytes)] = wrong; break;
      case Key::files: wrong_[std::size_t(Member::files)] = wrong; break;
      case Key::signature: wrong_[std::size_t(Member::signature)] = wrong; break;
      case Key::algorithm: wrong_[std::size_t(Member::algorithm)] = wrong; break;
      case Key::keyId: wrong_[std::size_t(Member::keyId)] = wrong; break;
      case Key::signatureText: wrong_[std::size_t(Member::signatureText)] = wrong; break;
      case Key::path: fileWrong_[std::size_t(FileMember::path)] = wrong; break;
      case Key::asset: fileWrong_[std::size_t(FileMember::asset)] = wrong; break;
      case Key::sha256: fileWrong_[std::size_t(FileMember::sha256)] = wrong; break;
      case Key::sizeBytes: fileWrong_[std::size_t(FileMember::sizeBytes)] = wrong; break;
      case Key::other: break;
    }
  }

  // The emptied string member of the current value, or null when a string does not belong there.
  std::string* beginString() {
    if (slot() != Slot::text) {
      wrongType();
      return nullptr;
    }
    currentFlag(false);
    std::string* target = textTarget();
    target->clear();
    return target;
  }

  // The current value has a type its member does not take; unknown members take any.
  void wrongType() {
    switch (slot()) {
      case Slot::unknown: return;
      case Slot::document: documentNotObject_ = true; return;
      case Slot::fileEntry:
        beginFile();
        fileWrong_[std::size_t(FileMember::entry)] = true;
        endFile();
        return;
      case Slot::files: resetFiles(); break;
      case Slot::signature: resetSignature(); break;
      default: break;
    }
    currentFlag(true);
  }

  // Arrays and objects that are not read: wrongly typed ones, and unknown members.
  void skipContainer() {
    wrongType();
    skipDepth_ = 1;
  }

  void resetFiles() {
    currentFlag(false);
    manifest.files.clear();
    firstFileError_ = {};
  }

  void resetSignature() {
    currentFlag(false);
    manifest.manifestSignature = {};
    for (auto member : {Member::algorithm, Member::keyId, Member::signatureText}) wrong_[std::size_t(member)] = false;
  }

  void beginFile() {
    manifest.files.emplace_back();
    fileWrong_ = {};
  }

  // The first entry with a wrong type names the error among the files.
  void endFile() {
    if (!firstFileError_.empty()) return;
    for (std::size_t i = 0; i < fileWrong_.size(); ++i) {
      if (fileWrong_[i]) {
        firstFileError_ = fileMemberNames[i];
        return;
      }
    }
  }

  Level level_ = Level::document;
  Key key_ = Key::other;
  std::size_t skipDepth_ = 0;  // > 0 inside a value that is not read
  std::string keyText_;        // a key that arrives in parts
  bool inString_ = false;      // between a string's first part and its end
  std::string* stringTarget_ = nullptr;

  bool documentNotObject_ = false;
  std::array<bool, std::size_t(Member::count)> wrong_{};
  std::array<bool, std::size_t(FileMember::count)> fileWrong_{};
  std::string_view firstFileError_;
};

}  // namespace

core::Result<TerrainManifest> parseTerrainManifest(std::string_view text) {
  boost::json::basic_parser<ManifestHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // As the tree parser: a complete document followed by anything else is refused.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return core::fail("JSON: " + ec.message(), core::ErrorKind::invalid);
  if (auto name = parser.handler().wrongTypeName(); !name.empty()) return std::unexpected(json::wrongType(name));
  return std::move(parser.handler().manifest);
}

}  // namespace tavrin::terrain
