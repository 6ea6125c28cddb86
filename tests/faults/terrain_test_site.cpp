// terrain-test-site: a fake terrain update site for a Bridge under test in another process (the
// Windows program under Wine). Serves a signed pack of one map, "alpha", on 127.0.0.1 at a port
// the system chooses; prints one line, "<manifest URL> <public key> <grid digest> <grid size>",
// then serves until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "fault_data.h"

int main() {
  using namespace tavrin;
  const std::string grid = faults::bytesOf(300'000, 7);
  auto pack = terrain::testing::buildPack({{"alpha", {{"alpha.bth", grid}}}});
  terrain::testing::FakeUpdateServer site;
  site.setPack(pack);
  const auto& file = pack.file("alpha.bth");
  std::cout << site.manifestURL() << " " << terrain::testing::testKeys().offline.publicKeyBase64 << " " << file.sha256
            << " " << file.sizeBytes << std::endl;
  while (std::cin.get() != EOF) {
  }
  return 0;
}
