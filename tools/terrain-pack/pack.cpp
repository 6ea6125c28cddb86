/*
 * Builds, signs and checks terrain packs: a manifest beside a folder of objects that are named by
 * the SHA-256 of their content. buildPack reads the map list, copies the index and each grid
 * through storeObject, collects the manifest entries, derives the revision, signs and writes the
 * manifest last. verifyPack goes the other way, from the manifest and its signature to the objects
 * and the index. Both use the same terrain rules, so a pack that breaks them fails while it is
 * built. Private keys travel between the functions as PEM text and are parsed again at each use.
 * Errors come back as results, and the first one ends the work.
 */
#include "pack.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/encoding.h"
#include "core/json_writer.h"
#include "platform/file.h"
#include "platform/replace_file.h"
#include "terrain/sha256.h"
#include "terrain/store_files.h"
#include "terrain/terrain_index.h"

namespace tavrin::terrainpack {

namespace fs = std::filesystem;
using terrain::TerrainManifest;
using terrain::TerrainManifestFile;

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// storeObject names the file on disk with this prefix and entryFor names it in the manifest, so
// the two must build the name in the same way.
constexpr std::string_view assetPrefix = "Tavrin_terrain_object_";

// The memory BIO reads straight from `pem` without a copy, which is fine because it ends with this
// function. Text that is not PEM and a key of another type give the same error, so callers can
// rely on holding an Ed25519 key.
core::Result<PKey> loadPrivateKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return core::fail("private key is not an Ed25519 key in PEM form", core::ErrorKind::invalid);
  }
  return key;
}

core::Result<std::string> rawPublicKey(EVP_PKEY* key) {
  unsigned char raw[32];
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out. An
  // Ed25519 public key has exactly 32 bytes.
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
    return core::fail("cannot read the Ed25519 public key");
  }
  return core::base64Encode(std::string_view(reinterpret_cast<const char*>(raw), length));
}

}  // namespace

// Ed25519 hashes the message itself, so no digest is named at initialisation, and the whole
// message has to go in with a single call instead of in pieces. The raw signature is 64 bytes and
// is returned as Base64. The same key and message always give the same signature.
core::Result<std::string> signMessage(std::string_view privateKeyPEM, std::string_view message) {
  auto key = loadPrivateKey(privateKeyPEM);
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return core::fail("Ed25519 signing failed");
  }
  return core::base64Encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

namespace {

struct StoredObject {
  std::string sha256;
  std::int64_t sizeBytes = 0;
};

// Copies `source` into the objects folder under its content name "<prefix><digest>.<extension>".
core::Result<StoredObject> storeObject(const fs::path& source, const fs::path& objectsFolder,
                                       std::string_view extension) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return core::fail("open " + source.string() + ": " + std::strerror(errno));
  // The final name depends on the digest, which is known only after the last byte, so the copy
  // starts under a temporary name. It lies in the objects folder already, so the last step is a
  // move within one folder.
  fs::path incoming = objectsFolder / (".incoming-" + source.filename().string());
  StoredObject stored;
  {
    std::ofstream out(incoming, std::ios::binary | std::ios::trunc);
    if (!out) return core::fail("create " + incoming.string() + ": " + std::strerror(errno));
    terrain::Sha256 hasher;
    std::string buffer(131072, '\0');
    // Hashing and copying share one pass, so the digest describes the very bytes that were
    // written. A file of 300,000 bytes arrives as 131,072, 131,072 and 37,856; the short last read
    // sets the stream's fail state, yet gcount still reports its bytes.
    while (in) {
      in.read(buffer.data(), std::streamsize(buffer.size()));
      std::string_view piece(buffer.data(), std::size_t(in.gcount()));
      // Reached when the size is an exact multiple of the buffer, or zero: the last read then
      // finds nothing.
      if (piece.empty()) break;
      stored.sizeBytes += std::int64_t(piece.size());
      // Tested before the piece is written, so the temporary file never grows past the limit.
      if (stored.sizeBytes > terrain::maxObjectBytes) {
        out.close();
        fs::remove(incoming);
        return core::fail(source.string() + " is larger than " + std::to_string(terrain::maxObjectBytes) + " bytes");
      }
      hasher.update(piece);
      out.write(piece.data(), std::streamsize(piece.size()));
    }
    out.flush();
    // Reaching the end of the file also sets failbit, so only bad() tells of a read error. The
    // flush above brings out write errors that buffering would hide.
    if (in.bad() || !out) {
      out.close();
      fs::remove(incoming);
      return core::fail("copy " + source.string() + " failed");
    }
    stored.sha256 = hasher.hexDigest();
  }
  // The output stream is closed by now, as its block has ended; Windows would refuse to remove or
  // move a file that is still open.
  if (stored.sizeBytes == 0) {
    fs::remove(incoming);
    return core::fail(source.string() + " is empty");
  }
  // Equal content gives an equal name, so a second build into the same folder puts the same bytes
  // in the same place.
  fs::path target = objectsFolder / (std::string(assetPrefix) + stored.sha256 + "." + std::string(extension));
  if (auto moved = platform::replaceFile(incoming, target); !moved) {
    fs::remove(incoming);
    return std::unexpected(moved.error());
  }
  return stored;
}

// `path` is the name by which the index refers to the file, and the asset is the content name
// under which storeObject saved it.
TerrainManifestFile entryFor(std::string path, const StoredObject& object, std::string_view extension) {
  return {std::move(path), std::string(assetPrefix) + object.sha256 + "." + std::string(extension), object.sha256,
          object.sizeBytes};
}

// Every .bth file in the folder must belong to a map.
core::Status checkEveryGridIsListed(const fs::path& gridFolder, const std::set<std::string>& listed) {
  std::error_code ec;
  // Stops the build when a grid was put in the folder but forgotten in the map list. The opposite
  // case, a listed grid that is not there, fails later when storeObject opens it.
  for (const auto& entry : fs::directory_iterator(gridFolder, ec)) {
    auto name = entry.path().filename().string();
    if (entry.is_regular_file() && terrain::isGridPath(name) && !listed.contains(name)) {
      return core::fail("grid file belongs to no map: " + name);
    }
  }
  // If the folder cannot be opened the loop runs zero times, so without this test the check would
  // pass.
  if (ec) return core::fail("list " + gridFolder.string() + ": " + ec.message());
  return core::ok();
}

}  // namespace

core::Result<KeyPair> generateKeyPair() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return core::fail("Ed25519 key generation failed");
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher given, the key is written as unencrypted PKCS #8.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::fail("PEM encoding of the private key failed");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  // `data` points into the BIO's own memory and has no terminating zero, so the text is copied by
  // length while the BIO still exists.
  pair.privateKeyPEM.assign(data, std::size_t(length));
  auto publicKey = rawPublicKey(key.get());
  if (!publicKey) return std::unexpected(publicKey.error());
  pair.publicKeyBase64 = *publicKey;
  return pair;
}

// Creates the file, narrows its mode, and only then writes the key, so the key text is never in a
// file with a wider mode. An existing file is an error, because overwriting it would lose a key
// for good.
core::Status writePrivateKey(const fs::path& file, std::string_view pem) {
  auto created = platform::File::createNew(file, platform::Access::ownerOnly);
  if (!created) return std::unexpected(created.error());
  if (!*created) return core::fail("create " + platform::pathText(file) + ": " + std::strerror(EEXIST));
  platform::File& key = **created;
  // The umask may only take bits away; make the mode exact all the same.
  core::Status written = key.restrictToOwner();
  // Each step runs only if the one before it succeeded, so `written` keeps the first error.
  if (written) written = key.writeAll(pem);
  if (written) written = key.flush();
  // Closing happens in either case, but its error counts only when nothing failed earlier. It also
  // has to come before the removal below.
  if (auto closed = key.close(); written && !closed) written = closed;
  if (!written) {
    (void)platform::removeFile(file);
    return written;
  }
  return core::ok();
}

// Parses the key only to reject a wrong file early, then returns the text, since the signing
// functions take PEM. A key file may have at most 65,536 bytes.
core::Result<std::string> readPrivateKey(const fs::path& file) {
  auto pem = terrain::readFileLimited(file, 65536);
  if (!pem) return std::unexpected(pem.error());
  if (auto key = loadPrivateKey(*pem); !key) return std::unexpected(key.error());
  return pem;
}

core::Result<std::string> publicKeyOf(std::string_view privateKeyPEM) {
  auto key = loadPrivateKey(privateKeyPEM);
  if (!key) return std::unexpected(key.error());
  return rawPublicKey(key->get());
}

// Call this after the signed fields have their final values, because a later change would leave a
// signature that no longer matches. On failure the manifest keeps the signature entry it had.
core::Status signManifest(TerrainManifest& manifest, std::string_view keyId, std::string_view privateKeyPEM) {
  auto message = terrain::canonicalManifestMessage(manifest);
  if (!message) return std::unexpected(message.error());
  auto signature = signMessage(privateKeyPEM, *message);
  if (!signature) return std::unexpected(signature.error());
  manifest.manifestSignature = {"ed25519", std::string(keyId), *signature};
  return core::ok();
}

// The signature covers the canonical message and not this text, so the layout here can change
// without a new signature. The key names cannot, as parseTerrainManifest has to find them again in
// verifyPack.
std::string manifestDocument(const TerrainManifest& manifest) {
  core::JsonWriter writer;
  writer.beginObject()
      .key("schema_version").integer(manifest.schemaVersion)
      .key("terrain_pack_id").string(manifest.terrainPackId)
      .key("terrain_revision").string(manifest.terrainRevision)
      .key("map_count").integer(manifest.mapCount)
      .key("total_size_bytes").integer(manifest.totalSizeBytes)
      .key("files").beginArray();
  for (const auto& file : manifest.files) {
    writer.beginObject()
        .key("path").string(file.path)
        .key("asset").string(file.asset)
        .key("sha256").string(file.sha256)
        .key("size_bytes").integer(file.sizeBytes)
        .endObject();
  }
  const auto& signature = manifest.manifestSignature;
  writer.endArray()
      .key("manifest_signature").beginObject()
      .key("algorithm").string(signature.algorithm)
      .key("key_id").string(signature.keyId)
      .key("signature").string(signature.signature)
      .endObject()
      .endObject();
  return writer.line();
}

// One map per line: id, main grid, then any number of detail grids, split at white space, so names
// cannot contain spaces. "alps alps.bth alps_d.bth # note" gives id "alps", file "alps.bth" and
// one detail file. Names are not checked here; buildPack does that.
core::Result<std::vector<MapListEntry>> parseMapList(std::string_view text) {
  std::vector<MapListEntry> maps;
  std::istringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines count too, so the number in an error matches the line in an editor.
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    MapListEntry map;
    if (!(words >> map.id)) continue;
    if (!(words >> map.file)) return core::fail("map list line " + std::to_string(number) + ": no main grid");
    for (std::string detail; words >> detail;) map.detailFiles.push_back(detail);
    maps.push_back(std::move(map));
  }
  if (maps.empty()) return core::fail("map list names no map");
  return maps;
}

std::string indexDocument(const std::vector<MapListEntry>& maps) {
  core::JsonWriter writer;
  writer.beginObject().key("schema_version").integer(1).key("maps").beginArray();
  for (const auto& map : maps) {
    writer.beginObject().key("id").string(map.id).key("file").string(map.file);
    // A map without detail grids gets no "detail_layers" key at all, not an empty array.
    if (!map.detailFiles.empty()) {
      writer.key("detail_layers").beginArray();
      for (const auto& detail : map.detailFiles) writer.beginObject().key("file").string(detail).endObject();
      writer.endArray();
    }
    writer.endObject();
  }
  writer.endArray().endObject();
  return writer.line();
}

core::Result<TerrainManifest> buildPack(const BuildOptions& options) {
  auto listText = terrain::readFileLimited(options.mapList, terrain::maxMetadataBytes);
  if (!listText) return std::unexpected(listText.error());
  auto maps = parseMapList(*listText);
  if (!maps) return std::unexpected(maps.error());
  // Holds the grids in list order, each main grid followed by its details, and the manifest
  // entries keep this order. The set beside it finds duplicates and serves the folder check.
  std::vector<std::string> gridPaths;
  std::set<std::string> listed;
  for (const auto& map : *maps) {
    gridPaths.push_back(map.file);
    gridPaths.insert(gridPaths.end(), map.detailFiles.begin(), map.detailFiles.end());
  }
  for (const auto& path : gridPaths) {
    // The names are later joined to the grid folder, so a name with a folder part could reach
    // outside it. All names are checked before anything is written.
    if (!terrain::validBareFileName(path) || !terrain::isGridPath(path)) {
      return core::fail("map list names a grid that is not a bare .bth file name: " + path);
    }
    if (!listed.insert(path).second) return core::fail("map list names a grid twice: " + path);
  }
  if (auto all = checkEveryGridIsListed(options.gridFolder, listed); !all) return std::unexpected(all.error());

  const fs::path objects = options.outputFolder / "objects";
  if (auto made = terrain::makeDirectories(objects, platform::Access::everyoneReads); !made) return std::unexpected(made.error());

  const std::string index = indexDocument(*maps);
  // storeObject copies from a file, so the index takes a short detour through the disk. The
  // scratch file is removed before the result is tested, so it does not stay behind when storing
  // fails.
  const fs::path indexSource = options.outputFolder / ".index.json";
  if (auto written = terrain::writeFileReplacing(indexSource, ".index-*.tmp", index); !written) {
    return std::unexpected(written.error());
  }
  auto indexObject = storeObject(indexSource, objects, "json");
  fs::remove(indexSource);
  if (!indexObject) return std::unexpected(indexObject.error());

  TerrainManifest manifest;
  manifest.schemaVersion = 1;
  manifest.terrainPackId = options.packId;
  manifest.mapCount = std::int64_t(maps->size());
  manifest.files.push_back(entryFor("index.json", *indexObject, "json"));
  for (const auto& path : gridPaths) {
    auto stored = storeObject(options.gridFolder / path, objects, "bth");
    if (!stored) return std::unexpected(stored.error());
    manifest.files.push_back(entryFor(path, *stored, "bth"));
  }
  // Must come after the last entry is added; the index counts towards the total as well as the
  // grids.
  for (const auto& file : manifest.files) manifest.totalSizeBytes += file.sizeBytes;
  // The revision names the content: a digest of everything the signature covers but itself.
  auto unsignedMessage = terrain::canonicalManifestMessage(manifest);
  if (!unsignedMessage) return std::unexpected(unsignedMessage.error());
  // The digest above was taken while the revision was still unset. It has to be filled in before
  // signManifest, which builds the message afresh from the manifest.
  manifest.terrainRevision = terrain::sha256Hex(*unsignedMessage);
  if (auto signedOK = signManifest(manifest, options.keyId, options.privateKeyPEM); !signedOK) {
    return std::unexpected(signedOK.error());
  }

  // The Bridge's own rules decide whether the pack is usable.
  if (auto valid = terrain::validateTerrainManifest(manifest); !valid) return std::unexpected(valid.error());
  // Compares the index with the map count and the file entries, the same check that verifyPack
  // makes on a finished pack.
  auto table = terrain::checkTerrainIndex(index, manifest.mapCount, terrain::cacheableManifestFiles(manifest));
  if (!table) return std::unexpected(table.error());
  std::string document = manifestDocument(manifest);
  // verifyPack reads the manifest with this same limit, so a larger one could be written but not
  // read back.
  if (document.size() > terrain::maxMetadataBytes) return core::fail("manifest is larger than 4,194,304 bytes");
  // The manifest comes last, so a build that fails earlier may leave extra objects but does not
  // touch a manifest already in the folder.
  auto written = terrain::writeFileReplacing(options.outputFolder / std::string(manifestFileName),
                                             ".terrain_manifest-*.tmp", document);
  if (!written) return std::unexpected(written.error());
  return manifest;
}

// Goes from the small to the large: the manifest's form, its signature, each object's size and
// digest, and finally the index. The signature comes before the objects because their expected
// digests are taken from the manifest.
core::Status verifyPack(const fs::path& packFolder, const terrain::TrustedTerrainKeys& keys) {
  auto bytes = terrain::readFileLimited(packFolder / std::string(manifestFileName), terrain::maxMetadataBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = terrain::parseTerrainManifest(*bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto valid = terrain::validateTerrainManifest(*manifest); !valid) return valid;
  if (auto trusted = terrain::verifyTerrainManifestSignatureWith(keys, *manifest); !trusted) return trusted;
  auto files = terrain::cacheableManifestFiles(*manifest);
  for (const auto& file : files) {
    auto check = terrain::verifyDiskObject(packFolder / "objects" / file.asset, file.sizeBytes, file.sha256);
    if (!check.matches) {
      std::string message = "pack object does not match the manifest: " + file.asset;
      // The error is present only when the check could not be carried out properly; a plain
      // difference in content has just the first line.
      if (check.error) message += "\n" + check.error->message();
      return core::fail(std::move(message));
    }
  }
  const auto* indexEntry = terrain::manifestFileByPath(files, "index.json");
  if (!indexEntry) return core::fail("terrain manifest is missing index.json");
  // The loop above has already compared this object with its digest, so the index that is parsed
  // here is the one the signed manifest names.
  auto index = terrain::readFileLimited(packFolder / "objects" / indexEntry->asset, terrain::maxMetadataBytes);
  if (!index) return std::unexpected(index.error());
  auto table = terrain::checkTerrainIndex(*index, manifest->mapCount, files);
  if (!table) return std::unexpected(table.error());
  return core::ok();
}

}  // namespace tavrin::terrainpack
