// The privacy link of the menu and About box leads to the document in this repository, and the
// document names the hosts this build connects to.
#include <gtest/gtest.h>
#include <tavrin/build_config.h>

#include <fstream>
#include <sstream>

#include "tray/tray.h"

namespace tavrin::tray {
namespace {

TEST(PrivacyDocument, TheLinkLeadsToTheDocumentWhichNamesTheHostsOfThisBuild) {
  const std::string path = "docs/PRIVACY.md";
  EXPECT_EQ(defaultTrayConfig("127.0.0.1:8878", {}).privacyURL, std::string(build::projectURL) + "/blob/main/" + path);
  std::ifstream file(std::string(TAVRIN_SOURCE_DIR) + "/" + path);
  ASSERT_TRUE(file) << path << " is missing";
  std::stringstream text;
  text << file.rdbuf();
  for (const char* host : {build::terrainOrigin, build::webOrigin}) {
    EXPECT_NE(text.str().find(host), std::string::npos) << path << " does not name " << host;
  }
}

}  // namespace
}  // namespace tavrin::tray
