#include "extui/reader.h"

#include <boost/url/parse.hpp>

#include "http/client.h"

namespace tavrin::extui {

namespace {

constexpr std::chrono::milliseconds probeTimeout{750};

core::Result<ReadReply> readBounded(http::Client& client, const core::Context& context, std::string_view url,
                                    std::int64_t limit) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::fail("invalid ExtUI URL " + std::string(url), core::ErrorKind::invalid);
  const std::string path = parsed->path();
  const std::size_t maxBytes = limit < 0 ? 0 : static_cast<std::size_t>(limit);

  http::ClientRequest request;
  request.url = std::string(url);
  request.headers.set("Accept", path == "/icons.ttf" ? "font/ttf, application/octet-stream" : "application/json");

  ReadReply reply;
  http::ResponseHandlers handlers;
  handlers.onHeaders = [&](const http::ClientResponse& response) -> core::Status {
    if (response.status != 200) return core::fail(path + " returned HTTP " + std::to_string(response.status));
    reply.contentType = response.headers.get("Content-Type");
    return core::ok();
  };
  handlers.onData = [&](std::string_view bytes) -> core::Status {
    if (bytes.size() > maxBytes - reply.body.size()) {
      return core::fail(path + " response exceeds " + std::to_string(limit) + " bytes", core::ErrorKind::tooLarge);
    }
    reply.body.append(bytes);
    return core::ok();
  };
  auto sent = client.send(context, request, handlers);
  if (!sent) return std::unexpected(sent.error());
  return reply;
}

}  // namespace

ReadFunc newReader(std::shared_ptr<http::Client> client) {
  if (!client) return nullptr;
  return [client](const core::Context& context, std::string_view url, std::int64_t limit) {
    return readBounded(*client, context, url, limit);
  };
}

std::shared_ptr<http::Client> newProbeClient() {
  http::ClientOptions options;
  options.timeout = probeTimeout;
  options.useSystemProxy = false;
  options.maxIdleConnections = 3;  // one per candidate
  return std::make_shared<http::Client>(options);
}

}  // namespace tavrin::extui
