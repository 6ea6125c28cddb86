// The phone's texts that pairing turns into something else: an asset path into the upstream
// address on the web app's site, and a typed pairing code into its stored form. The first byte
// picks the function (and, for assets, which side is fuzzed: the path or the configured base).
#include <boost/url/parse.hpp>

#include "common/fuzz_check.h"
#include "pairing/asset_proxy.h"
#include "pairing/pairing_codes.h"

using namespace tavrin;

namespace {

constexpr std::string_view kBase = "https://tavrin.app/mobile/";

// An accepted address stays on the base's site, under the edition's folder, with no query,
// fragment or user part, and its path decodes to the asked path.
void checkUpstream(std::string_view path, std::string_view base, const std::string& upstream) {
  auto url = boost::urls::parse_uri(upstream);
  FUZZ_CHECK(url, "the upstream address parses");
  FUZZ_CHECK(!url->has_query() && !url->has_fragment() && !url->has_userinfo(), "nothing but a path is added");
  auto baseURL = boost::urls::parse_uri(base);
  FUZZ_CHECK(baseURL, "an accepted base parses");
  FUZZ_CHECK(url->encoded_host_and_port() == baseURL->encoded_host_and_port(), "the upstream stays on the site");
  auto edition = pairing::pairingAssetEdition(path);
  FUZZ_CHECK(edition, "an accepted path names an edition");
  std::string decoded = url->path();
  std::string root = "/mobile/" + *edition + "/";
  FUZZ_CHECK(decoded.starts_with(root), "the upstream path is under the edition");
  FUZZ_CHECK(decoded.find("/../") == std::string::npos && decoded.find("/./") == std::string::npos &&
                 !decoded.ends_with("/..") && decoded.find("//") == std::string::npos,
             "the upstream path has no dot or empty elements");
  FUZZ_CHECK(decoded == path || decoded == std::string(path) + "/" ||
                 (path.ends_with('/') && decoded == path.substr(0, path.size() - 1)),
             "the upstream path is the asked path");
}

void assetPath(std::string_view path) {
  if (auto upstream = pairing::pairingAssetUpstream(path, kBase)) checkUpstream(path, kBase, *upstream);
}

void assetBase(std::string_view base) {
  constexpr std::string_view path = "/mobile/Standard/app.js";
  if (auto upstream = pairing::pairingAssetUpstream(path, base)) checkUpstream(path, base, *upstream);
}

void pairingCode(std::string_view text) {
  std::string code = pairing::normalizePairingCode(text);
  bool hasBlank = false;
  for (char c : code) {
    FUZZ_CHECK(c != '-' && c != ' ' && !(c >= 'a' && c <= 'z'), "no separators or lower case remain");
    hasBlank = hasBlank || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  if (!hasBlank) {
    FUZZ_CHECK(pairing::normalizePairingCode(code) == code, "normalising twice changes nothing");
    FUZZ_CHECK(pairing::normalizePairingCode(pairing::formatPairingCode(code)) == code,
               "the display form normalises back");
  }
  auto half = text.size() / 2;
  auto a = text.substr(0, half), b = text.substr(half);
  FUZZ_CHECK(pairing::constantTimeEquals(a, b) == (a == b), "constant-time comparison agrees with ==");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  auto text = fuzz::asText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: assetPath(text); break;
    case 1: assetBase(text); break;
    default: pairingCode(text); break;
  }
  return 0;
}
