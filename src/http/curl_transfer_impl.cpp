/*
 * Runs one libcurl transfer on behalf of a Transfer object. configureTransfer registers static
 * callbacks, through which libcurl passes header lines, body pieces and progress to that object.
 * Header lines build up the response, which reaches the caller before the first body piece or,
 * when there is none, from failure at the end. An error from a caller's callback is stored and
 * stops the transfer. failure must therefore be called after successful transfers too.
 */
#include "http/curl_transfer_impl.h"

#include <mutex>

namespace tavrin::http::detail {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are trimmed as well, because libcurl hands over header lines with their CR LF.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

void initCurlOnce() {
  // curl_global_init should run once before other libcurl use; call_once makes simultaneous first
  // callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Transfer::onHeaderLine(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->headerLine(std::string_view(data, size * count)) ? size * count : 0;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, which
  // failure matches with callbackError_.
  return static_cast<Transfer*>(self)->body(std::string_view(data, size * count)) ? size * count : 0;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a finished
  // context stops it.
  return static_cast<Transfer*>(self)->context_.done() ? 1 : 0;
}

bool Transfer::deliverHeaders() {
  if (delivered_) return true;
  // Set before the callback runs, so onHeaders is called at most once, even when it returns an
  // error.
  delivered_ = true;
  return !handlers_.onHeaders || accepted(handlers_.onHeaders(response_));
}

bool Transfer::accepted(const core::Status& status) {
  if (!status) callbackError_ = status.error();
  return status.has_value();
}

bool Transfer::headerLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new status line: what came before was an interim reply (100 Continue).
    response_ = ClientResponse{};
    auto space = line.find(' ');
    // Three characters must follow the space: "HTTP/1.1 200" has its space at 8 and a length of
    // 12, which just passes.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      auto code = line.substr(space + 1, 3);
      int value = 0;
      // "200" goes 2, 20, 200. A non-digit turns the value negative and later digits cannot bring
      // it back: "2x0" goes 2, -1000, -10000, and the status becomes 0.
      for (char c : code) value = (c >= '0' && c <= '9') ? value * 10 + (c - '0') : -1000;
      response_.status = value > 0 ? value : 0;
    }
    return true;
  }
  if (trimmed(line).empty()) return true;  // the end of a header block
  auto colon = line.find(':');
  // A line without a colon is skipped and does not fail the transfer.
  if (colon == std::string_view::npos) return true;
  // Splits at the first colon, so a value such as a URL keeps its own colons.
  response_.headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  return true;
}

bool Transfer::body(std::string_view piece) {
  // Headers go first, so onData never runs before onHeaders has accepted the reply.
  if (!deliverHeaders()) return false;
  return !handlers_.onData || accepted(handlers_.onData(piece));
}

std::optional<core::Error> Transfer::failure(const ClientRequest& request, std::optional<CURLcode> code,
                                             const char* errorText) {
  // Both cases mean the context ended: either the caller stopped the transfer itself, or
  // onProgress did.
  if (!code || *code == CURLE_ABORTED_BY_CALLBACK) {
    auto why = context_.err().value_or(core::Error("context canceled", core::ErrorKind::cancelled));
    return why.wrap(describeFailure(request, "request ended"));
  }
  // The caller's own error is returned as it was given. A write error without one falls through to
  // the transport case.
  if (*code == CURLE_WRITE_ERROR && callbackError_) return *callbackError_;
  if (*code == CURLE_OPERATION_TIMEDOUT) {
    return core::Error(describeFailure(request, "timeout exceeded"), core::ErrorKind::timeout);
  }
  if (*code != CURLE_OK) {
    // The buffer's text is more specific than the code's; it must be a terminated string even if
    // libcurl wrote nothing.
    std::string cause = errorText[0] ? errorText : curl_easy_strerror(*code);
    return core::Error(describeFailure(request, cause), core::ErrorKind::transport);
  }
  // deliverHeaders returns false only after accepted has stored an error, so callbackError_ is set
  // here.
  if (!deliverHeaders()) return *callbackError_;
  return std::nullopt;
}

curl_slist* headerList(const Headers& headers) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    // curl_slist_append copies the line and returns null on failure; keeping the old head then
    // leaves the list intact for freeing.
    if (auto* extended = curl_slist_append(list, line.c_str())) list = extended;
  };
  for (const auto& [name, value] : headers.fields()) {
    // "Name;" is libcurl's way to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only the headers the caller chose: "Accept:" drops libcurl's default "Accept: */*".
  if (!headers.has("Accept")) append("Accept:");
  return list;
}

void configureTransfer(CURL* easy, const ClientOptions& options, const ClientRequest& request, curl_slist* headers,
                       Transfer& transfer, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not mix with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect reaches the caller as an ordinary reply.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Limits the whole transfer, connecting included; 0 means no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Large downloads spend less time in system calls and callbacks with a larger buffer.
  if (options.receiveBufferBytes > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.receiveBufferBytes));
  }
  // Bodies reach the caller exactly as sent; a caller that wants decoding asks for it.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!options.useSystemProxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // also ignores http_proxy and friends
  }
  // Keeps a proxy's answer to CONNECT away from headerLine, so only the origin's reply is parsed.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.method == "HEAD") {
    // Also tells libcurl to expect no body; changing only the method name to HEAD would leave it
    // waiting for one.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default, and without them onProgress would never notice a finished
  // context.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
}

std::string describeFailure(const ClientRequest& request, std::string_view cause) {
  return request.method + " \"" + request.url + "\": " + std::string(cause);
}

}  // namespace tavrin::http::detail
