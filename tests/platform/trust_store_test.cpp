/*
 * Checks which trusted authorities end up in an OpenSSL client context, given a list of candidate
 * bundles and the two SSL_CERT variables. The fixture writes small bundles holding one and two
 * authorities, so the number found in the store tells which bundle was read. Both variables are
 * cleared around each test and put back afterwards, because they belong to the whole process and
 * would override the candidates.
 */
#include "platform/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/tls/certificate_authority.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test, restoring it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string, since the memory getenv returns may change at the
    // next setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    // A variable that was unset before is unset again, not left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Keeps the pointer, not a copy, so the name must outlive the object; the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Two bundles of authorities in a fresh folder, and the count a loaded store holds.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("tavrin-trust-test-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(folder_));
    twoAuthorities_ = write("two.pem", testing::CertificateAuthority("One").certificatePEM() +
                                           testing::CertificateAuthority("Two").certificatePEM());
    oneAuthority_ = write("one.pem", testing::CertificateAuthority("Three").certificatePEM());
    missing_ = (folder_ / "missing.pem").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // Loads with `candidates` into a fresh context; the number of authorities it then holds, or the
  // error's text.
  std::string load(const std::vector<std::string>& candidates) {
    // The unique_ptr frees the context on both returns, the error one included.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::vector<const char*> paths;
    // These pointers borrow from `candidates`, which stays alive and unchanged until the load is
    // done.
    for (const auto& path : candidates) paths.push_back(path.c_str());
    auto loaded = loadTrustFrom(tls.get(), paths);
    if (!loaded) return loaded.error().message();
    // The get0 call lends the store's own list, so it must not be freed here.
    return std::to_string(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls.get()))));
  }

  fs::path folder_;
  std::string twoAuthorities_, oneAuthority_, missing_;
  // As members, these two are set up before SetUp runs and undone after TearDown, so a test starts
  // with neither variable set.
  ScopedVariable noFile_{"SSL_CERT_FILE", std::nullopt};
  ScopedVariable noFolder_{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(TrustStoreTest, TheFirstBundleThatExistsIsLoadedAlone) {
  // The answer 2, not 3, shows that the search stops at the first existing file and does not add
  // the bundles together.
  EXPECT_EQ(load({missing_, twoAuthorities_, oneAuthority_}), "2");
  EXPECT_EQ(load({oneAuthority_, twoAuthorities_}), "1");
}

TEST_F(TrustStoreTest, WithoutABundleTheErrorNamesWhereItLookedAndTheVariable) {
  const std::string error = load({missing_, folder_.string()});  // a folder is not a bundle
  EXPECT_NE(error.find(missing_), std::string::npos) << error;
  EXPECT_NE(error.find("SSL_CERT_FILE"), std::string::npos) << error;
}

TEST_F(TrustStoreTest, TheVariablesWinOverTheBundles) {
  struct Case {
    std::optional<std::string> file, folder;
    std::string expected;  // authorities held, or the start of the error
  };
  const std::vector<Case> cases = {
      {oneAuthority_, std::nullopt, "1"},
      {std::nullopt, folder_.string(), "0"},  // a folder is read when a certificate is looked up
      {missing_, std::nullopt, "tls: cannot load the trusted authorities in " + missing_},
  };
  for (const auto& c : cases) {
    // These scopes nest inside the fixture's own and end with each turn of the loop, so one case's
    // variables do not reach the next.
    ScopedVariable file("SSL_CERT_FILE", c.file);
    ScopedVariable folder("SSL_CERT_DIR", c.folder);
    // The result is cut to the length of the expected text, so the last case can compare just the
    // beginning of its error message. The candidate holds two authorities, so a 1 or 0 means the
    // variable won.
    EXPECT_EQ(load({twoAuthorities_}).substr(0, c.expected.size()), c.expected)
        << c.file.value_or("-") << " " << c.folder.value_or("-");
  }
}

TEST_F(TrustStoreTest, TheDistributionsBundleIsFoundHere) {
  std::vector<std::string> candidates(distributionTrustBundles.begin(), distributionTrustBundles.end());
  ASSERT_TRUE(fs::exists("/etc/ssl/certs/ca-certificates.crt")) << "ca-certificates is not installed";
  const std::string held = load(candidates);
  // For an error text, which does not start with a number, atoi gives 0; the check then fails and
  // prints that text.
  EXPECT_GT(std::atoi(held.c_str()), 50) << held;
}

}  // namespace
}  // namespace tavrin::platform
