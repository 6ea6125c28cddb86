// tavrin-terrain-pack: key pairs, pack building and signing, pack checks for the terrain update
// service.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "pack.h"

namespace {

using namespace tavrin;

// Goes to standard output when help is asked for, with exit code 0, and to standard error after a
// usage mistake, with exit code 2.
constexpr const char* usage =
    "usage:\n"
    "  tavrin-terrain-pack keygen --private-key FILE\n"
    "      writes a new Ed25519 private key (PKCS #8 PEM, mode 0600) and prints its public key\n"
    "  tavrin-terrain-pack public-key --private-key FILE\n"
    "      prints the public key of a private key\n"
    "  tavrin-terrain-pack build --grids DIR --maps FILE --out DIR --pack-id ID --key-id ID --private-key FILE\n"
    "      builds and signs a pack: DIR/terrain_manifest.json and DIR/objects/\n"
    "  tavrin-terrain-pack verify --pack DIR [--key-id ID --public-key BASE64]\n"
    "      checks a pack against the given key, or against the keys built into this program\n";

// "--name value" pairs after the command.
bool parseOptions(int argc, char** argv, std::map<std::string, std::string>& options) {
  // argv[1] is the command, so pairs start at index 2. "build --out x" stores "out" = "x". A name
  // without a value fails, a value may itself begin with "--", and a repeated name keeps its last
  // value.
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return false;
    options[name.substr(2)] = argv[i + 1];
  }
  return true;
}

// An empty value counts as missing, and the first gap ends the check. After a true result the
// commands can call options.at on these names without an exception.
bool require(const std::map<std::string, std::string>& options, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!options.contains(name) || options.at(name).empty()) {
      std::cerr << "missing --" << name << "\n" << usage;
      return false;
    }
  }
  return true;
}

// Exit code 1 means that the work itself failed, as opposed to 2 for a wrong command line.
int reportFailure(const core::Error& error) {
  std::cerr << "tavrin-terrain-pack: " << error.message() << "\n";
  return 1;
}

int keygen(const std::map<std::string, std::string>& options) {
  if (!require(options, {"private-key"})) return 2;
  auto pair = terrainpack::generateKeyPair();
  if (!pair) return reportFailure(pair.error());
  // The private key is stored before the public key is printed, so a printed key always has its
  // private half on disk. An existing file makes this step fail and is not overwritten.
  if (auto written = terrainpack::writePrivateKey(options.at("private-key"), pair->privateKeyPEM); !written) {
    return reportFailure(written.error());
  }
  std::cout << pair->publicKeyBase64 << "\n";
  return 0;
}

int publicKey(const std::map<std::string, std::string>& options) {
  if (!require(options, {"private-key"})) return 2;
  auto pem = terrainpack::readPrivateKey(options.at("private-key"));
  if (!pem) return reportFailure(pem.error());
  auto key = terrainpack::publicKeyOf(*pem);
  if (!key) return reportFailure(key.error());
  // Only the key goes to standard output and errors go to standard error, so a script can capture
  // the result directly.
  std::cout << *key << "\n";
  return 0;
}

int build(const std::map<std::string, std::string>& options) {
  if (!require(options, {"grids", "maps", "out", "pack-id", "key-id", "private-key"})) return 2;
  // The key is read and checked first, so a wrong key file ends the command before anything is
  // written to the output folder.
  auto pem = terrainpack::readPrivateKey(options.at("private-key"));
  if (!pem) return reportFailure(pem.error());
  auto manifest = terrainpack::buildPack({
      .gridFolder = options.at("grids"),
      .mapList = options.at("maps"),
      .outputFolder = options.at("out"),
      .packId = options.at("pack-id"),
      .keyId = options.at("key-id"),
      .privateKeyPEM = *pem,
  });
  if (!manifest) return reportFailure(manifest.error());
  // The "objects" figure counts manifest entries, index.json included: a map list that names two
  // grids prints 3.
  std::cout << "terrain_revision " << manifest->terrainRevision << "\nmaps " << manifest->mapCount << "\nobjects "
            << manifest->files.size() << "\nbytes " << manifest->totalSizeBytes << "\n";
  return 0;
}

int verify(const std::map<std::string, std::string>& options) {
  if (!require(options, {"pack"})) return 2;
  terrain::TrustedTerrainKeys keys = terrain::trustedTerrainKeys();
  // Either option alone is a usage error, since a key can only be looked up together with its id.
  // The pair replaces the built-in keys and does not add to them, so a pack signed with a built-in
  // key fails here unless that same key is given.
  if (options.contains("public-key") || options.contains("key-id")) {
    if (!require(options, {"public-key", "key-id"})) return 2;
    keys = {{options.at("key-id"), options.at("public-key")}};
  }
  if (auto checked = terrainpack::verifyPack(options.at("pack"), keys); !checked) return reportFailure(checked.error());
  std::cout << "pack verified\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  // Options are parsed before the command is looked at, so a malformed pair gives the usage text
  // whatever the command is.
  if (argc < 2 || !parseOptions(argc, argv, options)) {
    std::cerr << usage;
    return 2;
  }
  std::string command = argv[1];
  if (command == "keygen") return keygen(options);
  if (command == "public-key") return publicKey(options);
  if (command == "build") return build(options);
  if (command == "verify") return verify(options);
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << usage;
    return 0;
  }
  std::cerr << usage;
  return 2;
}
