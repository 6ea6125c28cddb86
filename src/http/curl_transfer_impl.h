// What the blocking and the event-loop HTTP clients share about one libcurl transfer: its
// options, the parsing of the reply's head, the delivery to the caller's callbacks and the
// meaning of its result.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace tavrin::http::detail {

void initCurlOnce();

// The state of one transfer, seen by libcurl's callbacks.
class Transfer {
 public:
  Transfer(core::Context context, ResponseHandlers handlers)
      : context_(std::move(context)), handlers_(std::move(handlers)) {}

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const core::Context& context() const { return context_; }
  const ClientResponse& response() const { return response_; }

  // Delivers the headers of a reply without body bytes (HEAD, 204) when the transfer ends.
  bool deliverHeaders();

  // The outcome of a transfer that ended with `code` (nullopt: stopped because the context
  // ended), described with `errorText`, libcurl's error buffer.
  std::optional<core::Error> failure(const ClientRequest& request, std::optional<CURLcode> code,
                                     const char* errorText);

 private:
  bool headerLine(std::string_view line);
  bool body(std::string_view piece);
  // True when a callback let the transfer go on; otherwise its error becomes the result.
  bool accepted(const core::Status& status);

  core::Context context_;
  ResponseHandlers handlers_;
  ClientResponse response_;
  bool delivered_ = false;
  std::optional<core::Error> callbackError_;
};

// The request's header fields as libcurl wants them; free with curl_slist_free_all.
curl_slist* headerList(const Headers& headers);

// Sets every option of one transfer; `transfer`, `headers` and `errorText` (CURL_ERROR_SIZE bytes)
// must outlive it.
void configureTransfer(CURL* easy, const ClientOptions& options, const ClientRequest& request, curl_slist* headers,
                       Transfer& transfer, char* errorText);

// "GET \"http://…\": <cause>"
std::string describeFailure(const ClientRequest& request, std::string_view cause);

}  // namespace tavrin::http::detail
