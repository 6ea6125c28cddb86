// What the fault tests share besides the process fixture: the program names, the environment
// that points the Bridge under test at a fake update site, and generated file content.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/terrain/cache_test_support.h"

namespace tavrin::faults {

// The product, and the product whose store reaches the test's fake update site.
inline constexpr const char* bridgeProgram = "tavrin-bridge";
inline constexpr const char* bridgeUnderTest = "tavrin-bridge-under-test";

inline std::vector<std::string> siteEnvironment(const terrain::testing::FakeUpdateServer& site) {
  return {"TAVRIN_TEST_MANIFEST_URL=" + site.manifestURL(),
          "TAVRIN_TEST_TERRAIN_KEY=" + terrain::testing::testKeys().offline.publicKeyBase64};
}

// `size` bytes that differ with `seed`, so every object has its own digest.
inline std::string bytesOf(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline void writeWhole(const std::string& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace tavrin::faults
