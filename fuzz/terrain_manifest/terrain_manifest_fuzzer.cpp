// The terrain manifest (and the catalog on disk, which is a manifest): parsing, the structural
// rules, the signed message and the signature check. Any JSON document also goes through the
// canonical form: it must read back as the same value, and writing that form again changes nothing.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/fuzz_check.h"
#include "terrain/canonical_json.h"
#include "terrain/manifest.h"
#include "terrain/signature.h"

using namespace tavrin;

namespace {

// A key that signs nothing this target sees: verification must fail without crashing.
const terrain::TrustedTerrainKeys& keys() {
  static const auto* table = new terrain::TrustedTerrainKeys(
      terrain::makeTrustedTerrainKeys("GQ3gCr9O5sjRPp6iGZ1zU+TFuTpVO9snXsqZoqnpT7I=",
                                      "RdJQu7/Yj74wROLHI8tEIyTHJNES5SFavIm+sNQeBiY="));
  return *table;
}

void canonicalForm(std::string_view text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) return;
  auto canonical = terrain::canonicalJSON(value);
  if (!canonical) return;
  boost::json::value reread = boost::json::parse(*canonical, error);
  FUZZ_CHECK(!error, "the canonical form is JSON");
  auto again = terrain::canonicalJSON(reread);
  FUZZ_CHECK(again && *again == *canonical, "the canonical form is a fixed point");
  // Duplicate member names keep one value in both parses, so the values compare equal.
  FUZZ_CHECK(reread == value, "the canonical form reads back as the same value");
}

void manifest(std::string_view text) {
  auto parsed = terrain::parseTerrainManifest(text);
  if (!parsed) return;
  auto message = terrain::canonicalManifestMessage(*parsed);
  FUZZ_CHECK(message, "every parsed manifest has a signed message");
  bool valid = terrain::validateTerrainManifest(*parsed).has_value();
  // Nothing here carries a signature of the trusted keys.
  FUZZ_CHECK(!terrain::verifyTerrainManifestSignatureWith(keys(), *parsed), "no forged manifest verifies");
  if (!valid) return;
  for (const auto& file : parsed->files) {
    FUZZ_CHECK(terrain::validBareFileName(file.path) && terrain::validSHA256(file.sha256), "validated entries");
    FUZZ_CHECK(file.sizeBytes >= 1 && file.sizeBytes <= terrain::maxObjectBytes, "validated sizes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size > 65536) return 0;
  auto text = fuzz::asText(data, size);
  manifest(text);
  canonicalForm(text);
  return 0;
}
