/*
 * Assembles the default store from the user's cache directory, the manifest address of the build
 * and an HTTP client, and passes on the first directory error before any client is created.
 */
#include <chrono>

#include <tavrin/build_config.h>

#include "http/client.h"
#include "platform/paths.h"
#include "terrain/store.h"

namespace tavrin::terrain {

core::Result<std::shared_ptr<LocalDataStore>> openDefaultLocalDataStore() {
  auto cache = platform::userCacheDir();
  if (!cache) return std::unexpected(cache.error());
  auto root = prepareDefaultTerrainRoot(*cache);
  if (!root) return std::unexpected(root.error());
  // The path brings its own leading slash, so the configured origin must not end in one.
  std::string manifestURL = std::string(tavrin::build::terrainOrigin) + "/downloads/terrain/terrain_manifest.json";
  // Terrain objects are large: a generous limit per request, the system's proxy settings kept.
  auto client = std::make_shared<http::Client>(http::ClientOptions{
      .timeout = std::chrono::minutes(30),
      .useSystemProxy = true,
      .maxIdleConnections = 4,
      .receiveBufferBytes = 131'072,
      .trustedCertificatesPem = {},  // the system's authorities
  });
  // The signature check and the disk reserve are chosen here and handed in, so a store built
  // elsewhere can be given others.
  return newLocalDataStore(*root, std::move(manifestURL),
                           StoreDependencies{.client = std::move(client),
                                             .verify = verifyTerrainManifestSignature,
                                             .clock = {},
                                             .freeSpace = {},
                                             .spareDiskBytes = defaultSpareDiskBytes});
}

}  // namespace tavrin::terrain
