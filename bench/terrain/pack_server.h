// A signed terrain pack made in memory for the benchmark, and a server that serves it the way the
// terrain update host lays it out.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "http/listener.h"
#include "http/server.h"
#include "terrain/signature.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::bench {

// Bytes that do not compress, the same for the same seed.
std::string randomish(std::size_t size, unsigned seed);

struct Pack {
  std::string manifest;
  std::map<std::string, std::string> objects;  // asset → bytes
  std::vector<std::string> mapIDs;
  terrain::TrustedTerrainKeys keys;

  std::size_t totalBytes() const;  // manifest and objects
};

// One map (and one grid object) per size, the index and a manifest signed with a fresh key.
Pack makePack(const std::vector<std::size_t>& objectSizes);

// `count` log-uniform sizes from 16 KiB to 2 MiB drawn from a fixed seed, then scaled (within
// that range) so that they add up to about `totalBytes`.
std::vector<std::size_t> spreadSizes(int count, double totalBytes);

// Serves the pack from memory in 1 MiB writes, over TLS when given a context, holding each
// reply head back by `replyDelay` to stand for a distant server.
class PackServer {
 public:
  PackServer(const Pack& pack, http::Listener listener, SSL_CTX* tls = nullptr,
             std::chrono::milliseconds replyDelay = {});
  ~PackServer();
  std::string origin() const { return origin_; }
  std::string base() const { return origin_ + "/downloads/terrain/"; }

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  const Pack& pack_;
  std::chrono::milliseconds replyDelay_;
  std::string origin_;
  http::FunctionHandler handler_;
  http::Server server_;
};

}  // namespace tavrin::bench
