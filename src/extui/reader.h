// The bounded reader the resolver probes ExtUI with: one GET, status 200 only, at most a given
// number of body bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::http {
class Client;
}

namespace tavrin::extui {

struct ReadReply {
  std::string body;
  std::string contentType;  // first value, "" when absent
};

// Reads `url` within `context`, refusing more than `limit` body bytes and any status but 200.
using ReadFunc =
    std::function<core::Result<ReadReply>(const core::Context& context, std::string_view url, std::int64_t limit)>;

// Sends "Accept" "application/json", or "font/ttf, application/octet-stream" for "/icons.ttf".
// Errors: "<path> returned HTTP <status>", "<path> response exceeds <limit> bytes", or the
// client's own. The client must outlive every use of the reader; it is kept by the reader.
ReadFunc newReader(std::shared_ptr<http::Client> client);

// The client for probes: 750 ms per request in all, always direct, redirects never followed.
std::shared_ptr<http::Client> newProbeClient();

}  // namespace tavrin::extui
