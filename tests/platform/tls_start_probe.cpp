// Reports the highest TLS version a new client context allows, after starting OpenSSL as the
// Bridge does ("bridge") or as a plain program does ("plain"): a configuration file can lower it.
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "platform/tls_library.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "bridge") == 0) tavrin::platform::startTlsLibrary();
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (!tls) return 1;
  std::fprintf(stderr, "max=%ld\n", SSL_CTX_get_max_proto_version(tls));
  SSL_CTX_free(tls);
  return 0;
}
