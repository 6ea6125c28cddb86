// HTTPS on Windows without authorities of the caller's own: Windows' chain engine and SSL policy
// decide, with the current user's certificate stores. The program puts a private root in the
// user's ROOT store and an intermediate in the user's CA store before the first test, since Wine's
// chain engine reads the stores once per process, at its first use; it takes them out at its end.
// (On Windows itself, adding a root asks the person at the screen to confirm; these tests are
// meant for Wine, which does not ask.)
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

std::vector<BYTE> derOf(const std::string& pem) {
  DWORD size = 0;
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
  std::vector<BYTE> der(size);
  if (size == 0 || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    throw std::runtime_error("cannot read a certificate's PEM");
  }
  der.resize(size);
  return der;
}

// The current user's system store `name` ("ROOT", "CA"), open for as long as the object lives.
class UserStore {
 public:
  explicit UserStore(const wchar_t* name)
      : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name)) {
    if (store_ == nullptr) throw std::runtime_error("cannot open a system certificate store");
  }
  ~UserStore() { CertCloseStore(store_, 0); }
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // The store's copy of the certificate `der`, or null; free it with CertFreeCertificateContext.
  PCCERT_CONTEXT find(const std::vector<BYTE>& der) const {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (wanted == nullptr) throw std::runtime_error("cannot read a certificate");
    PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    return found;
  }
  // Writes the changes to the registry, where the chain engine reads them (Wine holds them until then).
  void commit() {
    if (!CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) throw std::runtime_error("cannot save a store");
  }
  HCERTSTORE handle() const { return store_; }

 private:
  HCERTSTORE store_;
};

// A certificate in one of the current user's stores until removed or destroyed.
class StoredCertificate {
 public:
  StoredCertificate(const wchar_t* storeName, const std::string& pem) : storeName_(storeName), der_(derOf(pem)) {
    UserStore store(storeName_);
    if (!CertAddEncodedCertificateToStore(store.handle(), X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                          CERT_STORE_ADD_NEW, nullptr)) {
      throw std::runtime_error("cannot add a certificate to the user's store");
    }
    store.commit();
  }
  ~StoredCertificate() {
    try {
      remove();
    } catch (...) {  // already reported by the environment's tear-down, which removed it first
    }
  }
  StoredCertificate(const StoredCertificate&) = delete;
  StoredCertificate& operator=(const StoredCertificate&) = delete;

  void remove() {
    UserStore store(storeName_);
    if (PCCERT_CONTEXT found = store.find(der_)) CertDeleteCertificateFromStore(found);  // frees `found`
    store.commit();
  }
  bool inStore() const {
    PCCERT_CONTEXT found = UserStore(storeName_).find(der_);
    CertFreeCertificateContext(found);
    return found != nullptr;
  }

 private:
  const wchar_t* storeName_;
  std::vector<BYTE> der_;
};

// The test's authorities: a root, intermediates under it, and which of them Windows knows.
struct Authorities {
  CertificateAuthority root{"Tavrin Windows Trust Test CA"};  // new keys each run: no earlier run can help
  CertificateAuthority sentIntermediate{"Tavrin Intermediate Sent By The Server", root};
  CertificateAuthority keptIntermediate{"Tavrin Intermediate In The CA Store", root};
  CertificateAuthority unknownIntermediate{"Tavrin Intermediate Nobody Has", root};
};

const Authorities& authorities() {
  static Authorities made;
  return made;
}

// The root in the user's ROOT store and one intermediate in the user's CA store, for the whole run.
class UserTrust : public ::testing::Environment {
 public:
  void SetUp() override {
    root_.emplace(L"ROOT", authorities().root.certificatePEM());
    intermediate_.emplace(L"CA", authorities().keptIntermediate.certificatePEM());
  }
  void TearDown() override {
    for (auto* certificate : {&root_, &intermediate_}) {
      if (!certificate->has_value()) continue;
      (*certificate)->remove();
      EXPECT_FALSE((*certificate)->inStore()) << "a test certificate stayed in the user's store";
    }
  }

 private:
  std::optional<StoredCertificate> root_, intermediate_;
};
const auto* const kUserTrust = ::testing::AddGlobalTestEnvironment(new UserTrust);

// An HTTPS server on 127.0.0.1 serving `certificate`, then the certificates of `chainPEM`; it
// answers "served".
class HttpsServer {
 public:
  explicit HttpsServer(const CertificateAndKey& certificate, const std::string& chainPEM = {})
      : tls_(chainPEM.empty() ? tavrin::testing::serverTLSContext(certificate)
                              : tavrin::testing::serverTLSContext(certificate, chainPEM)),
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
class SystemTrustTest : public ::testing::Test {};
TYPED_TEST_SUITE(SystemTrustTest, ClientTypes);

struct Case {
  std::string name;
  CertificateAndKey certificate;
  std::string chainPEM;  // what the server sends after its own certificate
  std::string host;
  std::string reason;    // OpenSSL's text for the refusal; empty: accepted
};

template <class ClientType>
void expectOutcomes(const std::vector<Case>& cases, const ClientOptions& options = {}) {
  for (const auto& c : cases) {
    HttpsServer server(c.certificate, c.chainPEM);
    auto reply = fetch<ClientType>(server.url(c.host), options);
    if (c.reason.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->body, "served") << c.name;
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << c.name << ": " << reply.error().message();
    EXPECT_NE(reply.error().message().find("certificate not accepted: " + c.reason), std::string::npos)
        << c.name << ": " << reply.error().message();
  }
}

// Chains that reach the user's root are accepted, for a name or an address, whether the server
// sends its intermediate or Windows keeps it: the last is Windows' own chain building at work,
// which a copy of the ROOT store in OpenSSL would refuse.
TYPED_TEST(SystemTrustTest, ChainsToTheUsersRootAreAccepted) {
  const auto& ca = authorities();
  std::vector<Case> cases;
  cases.push_back({"a name", ca.root.issue({"localhost"}), "", "localhost", ""});
  cases.push_back({"an address", ca.root.issue({"127.0.0.1"}), "", "127.0.0.1", ""});
  cases.push_back({"an intermediate sent", ca.sentIntermediate.issue({"localhost"}), ca.sentIntermediate.certificatePEM(),
                   "localhost", ""});
  cases.push_back({"an intermediate in the CA store", ca.keptIntermediate.issue({"localhost"}), "", "localhost", ""});
  expectOutcomes<TypeParam>(cases);
}

// Everything else is refused, and the error names the reason.
TYPED_TEST(SystemTrustTest, OtherCertificatesAreRefusedWithTheirReason) {
  const auto& ca = authorities();
  std::vector<Case> cases;
  cases.push_back({"another name", ca.root.issue({"elsewhere.test"}), "", "localhost", "hostname mismatch"});
  cases.push_back({"a name for an address", ca.root.issue({"localhost"}), "", "127.0.0.1", "IP address mismatch"});
  cases.push_back({"another address", ca.root.issue({"127.0.0.2"}), "", "127.0.0.1", "IP address mismatch"});
  cases.push_back({"expired", ca.root.issueExpired({"localhost"}), "", "localhost", "certificate has expired"});
  cases.push_back({"expired through an intermediate", ca.keptIntermediate.issueExpired({"localhost"}), "", "localhost",
                   "certificate has expired"});
  // Wine's SSL policy alone lets both of these pass: the chain stops before any root.
  cases.push_back({"an authority not in the store", tavrin::testing::certificateFromUnknownAuthority({"localhost"}), "",
                   "localhost", "unable to get local issuer certificate"});
  cases.push_back({"an intermediate neither sent nor stored", ca.unknownIntermediate.issue({"localhost"}), "",
                   "localhost", "unable to get local issuer certificate"});
  cases.push_back({"self-signed", tavrin::testing::selfSignedCertificate({"localhost"}), "", "localhost",
                   "certificate not trusted"});
  expectOutcomes<TypeParam>(cases);
}

// Authorities the caller names replace the system's and are OpenSSL's to check, as on every
// platform: the user's root counts for nothing then.
TYPED_TEST(SystemTrustTest, CallersOwnAuthoritiesReplaceTheSystems) {
  static CertificateAuthority own("Tavrin Caller's Own CA");
  ClientOptions trustingOwn;
  trustingOwn.trustedCertificatesPem = own.certificatePEM();
  std::vector<Case> cases;
  cases.push_back({"the caller's authority", own.issue({"localhost"}), "", "localhost", ""});
  cases.push_back({"the user's root", authorities().root.issue({"localhost"}), "", "localhost",
                   "unable to get local issuer certificate"});
  expectOutcomes<TypeParam>(cases, trustingOwn);
}

}  // namespace
}  // namespace tavrin::http
