// A signed terrain pack made in memory for the benchmark, and a server that serves it the way the
// terrain update host lays it out.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "http/listener.h"
#include "http/server.h"
#include "terrain/signature.h"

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

// Serves the pack from memory in 1 MiB writes.
class PackServer {
 public:
  PackServer(const Pack& pack, http::Listener listener);
  ~PackServer();
  std::string origin() const { return origin_; }
  std::string base() const { return origin_ + "/downloads/terrain/"; }

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  const Pack& pack_;
  std::string origin_;
  http::FunctionHandler handler_;
  http::Server server_;
};

}  // namespace tavrin::bench
