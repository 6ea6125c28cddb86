// HTTPS on Windows without authorities of the caller's own: Windows' chain engine and SSL policy
// decide, at each new connection, from the current user's ROOT store as it is at that moment.
// The tests trust a private authority by adding it to that store and remove it on every way out.
// (On Windows itself, adding a root asks the person at the screen to confirm; these tests are
// meant for Wine, which does not ask.)
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "http/listener.h"
#include "http/server.h"
#include "support/tls/certificate_authority.h"

namespace tavrin::http {
namespace {

using namespace testing;
using tavrin::testing::CertificateAndKey;
using tavrin::testing::CertificateAuthority;

// A certificate authority in the current user's ROOT store for as long as the object lives.
class UserRootAuthority {
 public:
  explicit UserRootAuthority(const std::string& pem) {
    std::vector<BYTE> der = derOf(pem);
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store_ == nullptr) throw std::runtime_error("cannot open the user's ROOT store");
    if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_NEW, &added_)) {
      CertCloseStore(store_, 0);
      throw std::runtime_error("cannot add the authority to the user's ROOT store");
    }
  }
  ~UserRootAuthority() {
    CertDeleteCertificateFromStore(added_);  // frees `added_` too
    CertCloseStore(store_, 0);
  }
  UserRootAuthority(const UserRootAuthority&) = delete;
  UserRootAuthority& operator=(const UserRootAuthority&) = delete;

  // Allows the root only the purpose `oid`, as a person can in the certificate's properties.
  void limitTo(const char* oid) {
    LPSTR purposes[] = {const_cast<LPSTR>(oid)};
    CERT_ENHKEY_USAGE usage{1, purposes};
    DWORD size = 0;
    CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &size);
    std::vector<BYTE> encoded(size);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, encoded.data(), &size)) {
      throw std::runtime_error("cannot encode the root's purposes");
    }
    CRYPT_DATA_BLOB blob{size, encoded.data()};
    if (!CertSetCertificateContextProperty(added_, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob)) {
      throw std::runtime_error("cannot limit the root's purposes");
    }
  }

 private:
  static std::vector<BYTE> derOf(const std::string& pem) {
    DWORD size = 0;
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
    std::vector<BYTE> der(size);
    if (size == 0 ||
        !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      throw std::runtime_error("cannot read the authority's PEM");
    }
    der.resize(size);
    return der;
  }

  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

// An HTTPS server on 127.0.0.1 serving `certificate`; it answers "served".
class HttpsServer {
 public:
  explicit HttpsServer(const CertificateAndKey& certificate)
      : tls_(tavrin::testing::serverTLSContext(certificate)),
        handler_([](ResponseWriter& response, Request&) { response.write("served"); }),
        server_(handler_, ServerLimits{}) {
    auto listener = listenTCP("127.0.0.1", "0");
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = listener->port();
    if (auto served = server_.serve(std::move(*listener), tls_.get()); !served) {
      throw std::runtime_error(served.error().message());
    }
  }
  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_) + "/"; }

 private:
  pairing::TLSContext tls_;
  FunctionHandler handler_;
  Server server_;
  int port_ = 0;
};

template <class ClientType>
core::Result<BufferedResponse> fetch(const std::string& url, ClientOptions options = {}) {
  ClientType client(std::move(options));
  ClientRequest request;
  request.url = url;
  return client.fetch({}, request, 100);
}

template <class ClientType>
class SystemTrustTest : public ::testing::Test {
 protected:
  // A new authority each run, so that no earlier run's root can make a test pass.
  static const CertificateAuthority& authority() {
    static CertificateAuthority ca("Tavrin Windows Trust Test CA");
    return ca;
  }
};
TYPED_TEST_SUITE(SystemTrustTest, ClientTypes);

// Refused, accepted and refused again as the authority enters and leaves the ROOT store, within
// one process: each connection asks Windows afresh, as every Windows program does.
TYPED_TEST(SystemTrustTest, TrustFollowsTheUsersRootStore) {
  struct Case {
    std::string host;
    CertificateAndKey certificate;
  };
  std::vector<Case> cases;
  cases.push_back({"localhost", this->authority().issue({"localhost"})});
  cases.push_back({"127.0.0.1", this->authority().issue({"127.0.0.1"})});
  for (const auto& c : cases) {
    HttpsServer server(c.certificate);
    auto before = fetch<TypeParam>(server.url(c.host));
    ASSERT_FALSE(before) << c.host;
    EXPECT_NE(before.error().message().find("certificate not accepted"), std::string::npos)
        << c.host << ": " << before.error().message();
    {
      UserRootAuthority trusted(this->authority().certificatePEM());
      auto reply = fetch<TypeParam>(server.url(c.host));
      ASSERT_TRUE(reply) << c.host << ": " << reply.error().message();
      EXPECT_EQ(reply->body, "served");
    }
    auto after = fetch<TypeParam>(server.url(c.host));
    ASSERT_FALSE(after) << c.host << ": still accepted after the authority left the ROOT store";
    EXPECT_NE(after.error().message().find("certificate not accepted"), std::string::npos) << after.error().message();
  }
}

// With the authority trusted, what is wrong with the server's certificate is still refused, and the
// error names the reason.
TYPED_TEST(SystemTrustTest, FaultyCertificatesAreRefusedWithTheirReason) {
  const auto& ca = this->authority();
  struct Case {
    std::string name;
    CertificateAndKey certificate;
    std::string host;
    std::string reason;  // OpenSSL's text for it
  };
  std::vector<Case> cases;
  cases.push_back({"another name", ca.issue({"elsewhere.test"}), "localhost", "hostname mismatch"});
  cases.push_back({"a name for an address", ca.issue({"localhost"}), "127.0.0.1", "IP address mismatch"});
  cases.push_back({"another address", ca.issue({"127.0.0.2"}), "127.0.0.1", "IP address mismatch"});
  cases.push_back({"expired", ca.issueExpired({"localhost"}), "localhost", "certificate has expired"});
  cases.push_back({"unknown authority", tavrin::testing::certificateFromUnknownAuthority({"localhost"}), "localhost",
                   "certificate not accepted"});
  UserRootAuthority trusted(ca.certificatePEM());
  for (const auto& c : cases) {
    HttpsServer server(c.certificate);
    auto reply = fetch<TypeParam>(server.url(c.host));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << c.name << ": " << reply.error().message();
    EXPECT_NE(reply.error().message().find("certificate not accepted: " + c.reason), std::string::npos)
        << c.name << ": " << reply.error().message();
  }
}

// A root the user allowed only other purposes does not vouch for servers: a limit only Windows
// knows of, since the certificate itself allows everything.
TYPED_TEST(SystemTrustTest, RootLimitedToOtherPurposesIsRefused) {
  HttpsServer server(this->authority().issue({"localhost"}));
  UserRootAuthority trusted(this->authority().certificatePEM());
  trusted.limitTo(szOID_PKIX_KP_CODE_SIGNING);
  auto reply = fetch<TypeParam>(server.url("localhost"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("certificate not accepted"), std::string::npos) << reply.error().message();
}

// Authorities the caller names are checked by OpenSSL alone, as on every platform.
TYPED_TEST(SystemTrustTest, CallersOwnAuthoritiesNeedNoRootStore) {
  HttpsServer server(this->authority().issue({"localhost"}));
  ClientOptions trustingTheAuthority;
  trustingTheAuthority.trustedCertificatesPem = this->authority().certificatePEM();
  auto reply = fetch<TypeParam>(server.url("localhost"), trustingTheAuthority);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "served");
}

}  // namespace
}  // namespace tavrin::http
