// The store of the Bridge under test: the product's own store, but with the manifest address and
// the trusted key of a fake terrain update service named by the test's environment. Linked into
// the test executable ahead of the terrain library, this definition takes the place of the
// product's, so everything else the process runs is the real program.
#include <cstdlib>

#include "http/client.h"
#include "platform/paths.h"
#include "terrain/signature.h"
#include "terrain/store.h"

namespace tavrin::terrain {

core::Result<std::shared_ptr<LocalDataStore>> openDefaultLocalDataStore() {
  const char* manifestURL = std::getenv("TAVRIN_TEST_MANIFEST_URL");
  const char* key = std::getenv("TAVRIN_TEST_TERRAIN_KEY");
  if (!manifestURL || !key) return core::fail("the test's terrain site is not configured");
  auto cache = platform::userCacheDir();
  if (!cache) return std::unexpected(cache.error());
  auto root = prepareDefaultTerrainRoot(*cache);
  if (!root) return std::unexpected(root.error());
  // As the product's client, except that the fake site on loopback is reached directly.
  auto client = std::make_shared<http::Client>(http::ClientOptions{
      .timeout = std::chrono::minutes(30),
      .useSystemProxy = false,
      .maxIdleConnections = 4,
      .receiveBufferBytes = 131'072,
      .trustedCertificatesPem = {},
  });
  return newLocalDataStore(*root, manifestURL,
                           StoreDependencies{.client = std::move(client),
                                             .verify = verifierFor(makeTrustedTerrainKeys(key, key)),
                                             .clock = {},
                                             .freeSpace = {},
                                             // The tests' file systems are a few MiB.
                                             .spareDiskBytes = 64 << 10});
}

}  // namespace tavrin::terrain
