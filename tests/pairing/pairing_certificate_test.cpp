#include "pairing/pairing_certificate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "pairing_test_support.h"

namespace tavrin::pairing {
namespace {

using std::chrono::seconds;

core::SystemTime at(std::int64_t unixSeconds) { return core::SystemTime(seconds(unixSeconds)); }

TEST(PairingCertificate, HasTheDocumentedProperties) {
  // The clock is read twice: validity starts 60 s before the first reading and ends 9 h after the second.
  std::vector<core::SystemTime> readings = {at(1'800'000'000), at(1'800'000'001)};
  std::size_t read = 0;
  auto certificate = generatePairingCertificate({"127.0.0.1", "192.168.77.2", "10.0.0.5"},
                                                [&] { return readings.at(read++); });
  ASSERT_TRUE(certificate.has_value()) << certificate.error().message();
  EXPECT_EQ(read, 2u);
  EXPECT_TRUE(certificate->certificatePEM.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(certificate->privateKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----"));

  auto x509 = testing::parseCertificatePEM(certificate->certificatePEM);
  ASSERT_TRUE(x509);
  testing::expectPairingCertificate(x509.get(), {"127.0.0.1", "192.168.77.2", "10.0.0.5"});

  EXPECT_EQ(testing::unixTime(X509_get0_notBefore(x509.get())), 1'800'000'000 - 60);
  EXPECT_EQ(testing::unixTime(X509_get0_notAfter(x509.get())), 1'800'000'001 + 32400);
}

TEST(PairingCertificate, KeyAndSerialAreFreshEachTime) {
  auto first = generatePairingCertificate({"127.0.0.1"});
  auto second = generatePairingCertificate({"127.0.0.1"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->privateKeyPEM, second->privateKeyPEM);
  auto a = testing::parseCertificatePEM(first->certificatePEM);
  auto b = testing::parseCertificatePEM(second->certificatePEM);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

TEST(PairingCertificate, RefusesAnAddressThatIsNotIPv4) {
  EXPECT_FALSE(generatePairingCertificate({"127.0.0.1", "fd00::1"}).has_value());
}

TEST(PairingCertificate, TLSContextStartsAtTLS12) {
  auto certificate = generatePairingCertificate({"127.0.0.1"});
  ASSERT_TRUE(certificate);
  auto context = makePairingTLSContext(*certificate);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->get()), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get0_certificate(context->get()), nullptr);

  PairingCertificate broken;
  broken.certificatePEM = certificate->certificatePEM;
  broken.privateKeyPEM = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_FALSE(makePairingTLSContext(broken).has_value());
}

}  // namespace
}  // namespace tavrin::pairing
