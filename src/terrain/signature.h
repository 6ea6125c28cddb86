// The manifest signature: the canonical signed message, Ed25519 verification and the table of
// trusted keys.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "terrain/manifest.h"

namespace tavrin::terrain {

// Key ID → Ed25519 public key in standard Base64.
using TrustedTerrainKeys = std::map<std::string, std::string, std::less<>>;

// The three fixed rows: "tavrin-offline-2026-v1" and "tavrin-release-2026-08-v2" hold
// `offlineKey`, "tavrin-release-2026-08" holds `releaseKey`.
TrustedTerrainKeys makeTrustedTerrainKeys(std::string offlineKey, std::string releaseKey);

// The table built from the keys fixed at build time; read-only.
const TrustedTerrainKeys& trustedTerrainKeys();

// The signed message: the canonical JSON of the manifest's six signed members.
core::Result<std::string> canonicalManifestMessage(const TerrainManifest& manifest);

// "terrain manifest signing key is not trusted" or "terrain manifest signature verification
// failed". Logs nothing, changes nothing.
core::Status verifyTerrainManifestSignature(const TerrainManifest& manifest);
core::Status verifyTerrainManifestSignatureWith(const TrustedTerrainKeys& keys, const TerrainManifest& manifest);

// The store's injected signature check.
using ManifestVerifier = std::function<core::Status(const TerrainManifest&)>;
ManifestVerifier verifierFor(TrustedTerrainKeys keys);

}  // namespace tavrin::terrain
