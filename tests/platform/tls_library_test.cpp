#include "platform/tls_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/child_process.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// A configuration that caps TLS at 1.1 wherever it is read; the probe starts OpenSSL in a fresh
// process, as the start-up happens once per process.
TEST(TlsLibrary, StartsWithoutReadingTheConfigurationTheEnvironmentNames) {
  const char* buildDir = std::getenv("TAVRIN_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  const std::string probe = std::string(buildDir) + "/tests/platform/tls_start_probe";
  std::random_device random;
  const fs::path config = fs::temp_directory_path() / ("tavrin-openssl-" + std::to_string(random()) + ".cnf");
  std::ofstream(config) << "openssl_conf = init\n[init]\nssl_conf = ssl_module\n"
                           "[ssl_module]\nsystem_default = defaults\n[defaults]\nMaxProtocol = TLSv1.1\n";
  struct Case {
    const char* start;
    std::string expected;
  } cases[] = {{"plain", "max=770"}, {"bridge", "max=0"}};  // 770: TLS 1.1; 0: no cap
  for (const auto& c : cases) {
    testing::ChildProcess child(probe, {c.start}, {"OPENSSL_CONF=" + config.string()});
    const std::string line = child.waitForLine("max=", std::chrono::seconds(10));
    EXPECT_EQ(child.waitForExit(std::chrono::seconds(10)), 0) << c.start;
    EXPECT_NE(line.find(c.expected), std::string::npos) << c.start << ": " << child.output();
  }
  fs::remove(config);
}

}  // namespace
}  // namespace tavrin::platform
