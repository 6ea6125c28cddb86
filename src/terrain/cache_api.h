// The cache HTTP API under "/api/v1/cache/": the signed catalog, the status document, the map
// selection and the objects by digest. The router hands it every path under that prefix (with
// any query) after setting the common security headers.
#pragma once

#include <memory>

#include "gateway/origin_policy.h"
#include "http/message.h"

namespace tavrin::terrain {

class LocalDataStore;

class CacheAPI {
 public:
  // `policy` must outlive the API. Without a store every request past the Origin check answers
  // 503 "local data store unavailable".
  CacheAPI(const gateway::OriginPolicy& policy, std::shared_ptr<LocalDataStore> store);

  void serve(http::ResponseWriter& response, http::Request& request) const;

 private:
  void serveCatalog(http::ResponseWriter& response) const;
  void serveStatus(http::ResponseWriter& response, int status) const;
  void serveSelection(http::ResponseWriter& response, http::Request& request) const;
  void serveObject(http::ResponseWriter& response, http::Request& request, std::string_view digest) const;
  void serveObjectRead(http::ResponseWriter& response, std::string_view digest) const;

  const gateway::OriginPolicy& policy_;
  std::shared_ptr<LocalDataStore> store_;
};

}  // namespace tavrin::terrain
