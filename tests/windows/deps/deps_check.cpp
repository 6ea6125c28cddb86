// Exercises each Windows library the Bridge links (OpenSSL, qrcodegen with libpng and zlib,
// Boost.JSON, Boost.URL, GoogleTest) through the calls the Bridge relies on, so that a library
// built wrongly for Windows fails here rather than in the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <png.h>
#include <qrcodegen.hpp>

#include <array>
#include <cstdint>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using SslContext = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

std::string hex(const unsigned char* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

PKey generateKey(const char* type, const char* curve = nullptr) {
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (curve && EVP_PKEY_CTX_set_group_name(ctx.get(), curve) <= 0) return nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
  return PKey(key);
}

TEST(OpenSsl, Sha256MatchesTheStandardVectors) {
  const std::array<std::pair<std::string_view, std::string_view>, 2> cases{{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  }};
  for (const auto& [input, expected] : cases) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    EXPECT_EQ(hex(digest, sizeof digest), expected) << "input \"" << input << "\"";
  }
}

TEST(OpenSsl, RandomBytesDiffer) {
  std::array<unsigned char, 32> first{}, second{};
  ASSERT_EQ(RAND_bytes(first.data(), first.size()), 1);
  ASSERT_EQ(RAND_bytes(second.data(), second.size()), 1);
  EXPECT_NE(first, second);
}

TEST(OpenSsl, Ed25519SignatureVerifiesOnlyItsMessage) {
  PKey key = generateKey("ED25519");
  ASSERT_TRUE(key);
  const std::string message = "terrain manifest";
  std::array<unsigned char, 64> signature{};
  size_t signatureSize = signature.size();
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> sign(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, nullptr, nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(sign.get(), signature.data(), &signatureSize,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);

  // Verify with the public half only, read back from its raw 32 bytes.
  std::array<unsigned char, 32> raw{};
  size_t rawSize = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &rawSize), 1);
  PKey publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), rawSize));
  ASSERT_TRUE(publicKey);
  for (const std::string& candidate : {message, std::string("terrain manifesT")}) {
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> verify(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, publicKey.get()), 1);
    const int result = EVP_DigestVerify(verify.get(), signature.data(), signatureSize,
                                        reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size());
    EXPECT_EQ(result == 1, candidate == message) << candidate;
  }
}

// A self-signed P-256 certificate, as the pairing listener makes.
Certificate selfSignedCertificate(EVP_PKEY* key) {
  Certificate certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bridge.test"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

std::string toPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

// Moves what one side wrote to the other until neither has anything to send.
void pump(BIO* a, BIO* b) {
  std::array<char, 4096> buffer{};
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      int n;
      while ((n = BIO_read(from, buffer.data(), buffer.size())) > 0) {
        BIO_write(to, buffer.data(), n);
        moved = true;
      }
    }
  }
}

TEST(OpenSsl, Tls13HandshakeWithAPkcs8KeyAndVerifiedCertificate) {
  PKey generated = generateKey("EC", "P-256");
  ASSERT_TRUE(generated);
  const std::string pem = toPem(generated.get());
  ASSERT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << pem;
  Bio pemBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(pemBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  Certificate certificate = selfSignedCertificate(key.get());
  ASSERT_TRUE(certificate);

  SslContext serverContext(SSL_CTX_new(TLS_server_method()));
  SslContext clientContext(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(serverContext && clientContext);
  ASSERT_EQ(SSL_CTX_use_certificate(serverContext.get(), certificate.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(serverContext.get(), key.get()), 1);
  SSL_CTX_set_min_proto_version(clientContext.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), certificate.get());

  Ssl server(SSL_new(serverContext.get()));
  Ssl client(SSL_new(clientContext.get()));
  SSL_set1_host(client.get(), "bridge.test");
  BIO* serverNetwork = nullptr;
  BIO* clientNetwork = nullptr;
  BIO* serverInternal = nullptr;
  BIO* clientInternal = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&serverInternal, 0, &serverNetwork, 0), 1);
  ASSERT_EQ(BIO_new_bio_pair(&clientInternal, 0, &clientNetwork, 0), 1);
  Bio ownedServerNetwork(serverNetwork), ownedClientNetwork(clientNetwork);
  SSL_set_bio(server.get(), serverInternal, serverInternal);
  SSL_set_bio(client.get(), clientInternal, clientInternal);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());

  int clientDone = 0, serverDone = 0;
  for (int round = 0; round < 10 && (clientDone != 1 || serverDone != 1); ++round) {
    clientDone = SSL_do_handshake(client.get());
    serverDone = SSL_do_handshake(server.get());
    pump(clientNetwork, serverNetwork);
  }
  ASSERT_EQ(clientDone, 1);
  ASSERT_EQ(serverDone, 1);
  EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);

  const std::string_view hello = "GET /healthz";
  ASSERT_EQ(SSL_write(client.get(), hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  pump(clientNetwork, serverNetwork);
  std::array<char, 64> received{};
  const int n = SSL_read(server.get(), received.data(), received.size());
  EXPECT_EQ(std::string_view(received.data(), n > 0 ? n : 0), hello);
}

// PNG written to memory, and read back.
void appendToVector(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

std::vector<unsigned char> qrToPng(const qrcodegen::QrCode& code) {
  const int width = code.getSize();
  std::vector<unsigned char> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendToVector, nullptr);
  png_set_IHDR(png, info, width, width, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) row[x] = code.getModule(x, y) ? 0 : 255;
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(QrPng, QrCodeSurvivesAPngRoundTrip) {
  const std::string text = "https://tavrin.app/mobile/#pair=123456";
  const auto code = qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))},
      qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  ASSERT_EQ(code.getSize(), 29) << "38 bytes at level M need version 3";
  const std::vector<unsigned char> file = qrToPng(code);
  ASSERT_GT(file.size(), 8u);
  ASSERT_EQ(png_sig_cmp(file.data(), 0, 8), 0);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0) << image.message;
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  ASSERT_EQ(image.width, static_cast<unsigned>(code.getSize()));
  for (int i = 0; i < code.getSize() * code.getSize(); ++i) {
    ASSERT_EQ(pixels[i] == 0, code.getModule(i % code.getSize(), i / code.getSize())) << "module " << i;
  }
}

TEST(BoostJson, ParsesDocumentsAndRefusesBrokenOnes) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(R"({"status":"ok","ports":[8878,8897]})", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(value.at("status").as_string(), "ok");
  std::vector<std::int64_t> ports;
  for (const auto& port : value.at("ports").as_array()) ports.push_back(port.as_int64());
  EXPECT_THAT(ports, testing::ElementsAre(8878, 8897));

  for (std::string_view broken : {R"({"status":)", R"({"a":1,})", "[1 2]"}) {
    boost::json::parse(broken, error);
    EXPECT_TRUE(error) << broken;
  }
}

TEST(BoostUrl, SplitsUrlsAndRefusesBrokenOnes) {
  auto url = boost::urls::parse_uri("https://terrain.tavrin.app:8443/downloads/terrain/a%20b.json?x=1#top");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "terrain.tavrin.app");
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->path(), "/downloads/terrain/a b.json");
  EXPECT_EQ(url->query(), "x=1");

  for (std::string_view broken : {"http://[::1/", "https://host/a b", "https://host/%zz", "no scheme"}) {
    EXPECT_FALSE(boost::urls::parse_uri(broken)) << broken;
  }
}

}  // namespace
