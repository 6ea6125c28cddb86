/*
 * Checks that a terrain manifest was signed with a key from a given table. The manifest's key ID
 * picks the key, key and signature are decoded from Base64, and the signed text is rebuilt from
 * the record and passed to OpenSSL. Signer and verifier must produce identical bytes, so member
 * order, spacing and escaping in that text cannot change without invalidating existing signatures.
 */
#include "terrain/signature.h"

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <tavrin/build_config.h>

#include "core/encoding.h"
#include "core/json_writer.h"

namespace tavrin::terrain {

namespace {

constexpr std::string_view notTrusted = "terrain manifest signing key is not trusted";
constexpr std::string_view verificationFailed = "terrain manifest signature verification failed";

// The canonical form of the six signed members, written straight from the record: members in
// ascending byte order of their names, no whitespace, strings escaped as the JSON writer does.
// Building a JSON tree first cost more than the signature check itself on a 4 MiB manifest.
std::string signedMembersCanonical(const TerrainManifest& manifest) {
  std::string out;
  // Only a capacity estimate: 1,000 files reserve 256,064 bytes, and longer text still grows the
  // string.
  out.reserve(64 + manifest.files.size() * 256);
  out += "{\"files\":[";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& file = manifest.files[i];
    out += i ? ",{\"asset\":" : "{\"asset\":";
    core::appendJsonString(out, file.asset);
    out += ",\"path\":";
    core::appendJsonString(out, file.path);
    out += ",\"sha256\":";
    core::appendJsonString(out, file.sha256);
    out += ",\"size_bytes\":";
    out += std::to_string(file.sizeBytes);
    out += '}';
  }
  out += "],\"map_count\":" + std::to_string(manifest.mapCount);
  out += ",\"schema_version\":" + std::to_string(manifest.schemaVersion);
  out += ",\"terrain_pack_id\":";
  core::appendJsonString(out, manifest.terrainPackId);
  out += ",\"terrain_revision\":";
  core::appendJsonString(out, manifest.terrainRevision);
  out += ",\"total_size_bytes\":" + std::to_string(manifest.totalSizeBytes);
  out += '}';
  return out;
}

// Ed25519 takes the whole message in one call and hashes internally, so no digest is named at
// initialisation. Only a result of 1 means a match; OpenSSL reports a mismatch or an error with
// other values.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// offlineKey fills two rows and is therefore copied, while releaseKey is used once and can be
// moved.
TrustedTerrainKeys makeTrustedTerrainKeys(std::string offlineKey, std::string releaseKey) {
  return {
      {"tavrin-offline-2026-v1", offlineKey},
      {"tavrin-release-2026-08", std::move(releaseKey)},
      {"tavrin-release-2026-08-v2", offlineKey},
  };
}

const TrustedTerrainKeys& trustedTerrainKeys() {
  static const TrustedTerrainKeys keys =
      makeTrustedTerrainKeys(tavrin::build::terrainOfflineKey, tavrin::build::terrainReleaseKey);
  return keys;
}

core::Result<std::string> canonicalManifestMessage(const TerrainManifest& manifest) {
  return signedMembersCanonical(manifest);
}

core::Status verifyTerrainManifestSignatureWith(const TrustedTerrainKeys& keys, const TerrainManifest& manifest) {
  std::string_view encodedKey;
  // An unknown key ID leaves encodedKey empty, which the check below refuses just like a row with
  // an empty key.
  if (auto it = keys.find(manifest.manifestSignature.keyId); it != keys.end()) encodedKey = it->second;
  auto key = core::base64Decode(encodedKey);
  auto signature = core::base64Decode(manifest.manifestSignature.signature);
  // Raw Ed25519 keys are 32 bytes and signatures 64. A malformed signature is therefore reported
  // as an untrusted key, and the verification message is kept for well-formed input that does not
  // match.
  if (encodedKey.empty() || !key || !signature || key->size() != 32 || signature->size() != 64) {
    return core::fail(std::string(notTrusted), core::ErrorKind::invalid);
  }
  auto message = canonicalManifestMessage(manifest);
  if (!message || !ed25519Verify(*key, *message, *signature)) {
    return core::fail(std::string(verificationFailed), core::ErrorKind::invalid);
  }
  return core::ok();
}

core::Status verifyTerrainManifestSignature(const TerrainManifest& manifest) {
  return verifyTerrainManifestSignatureWith(trustedTerrainKeys(), manifest);
}

// The returned function owns its table, so it can outlive the caller's copy.
ManifestVerifier verifierFor(TrustedTerrainKeys keys) {
  return [keys = std::move(keys)](const TerrainManifest& manifest) {
    return verifyTerrainManifestSignatureWith(keys, manifest);
  };
}

}  // namespace tavrin::terrain
