#include "http/client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::http {
namespace {

// How often a transfer looks at its context while the network is quiet. A cancelled context
// also wakes the transfer at once.
constexpr int kPollMillis = 20;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer slot: a multi handle, whose connection cache keeps at most one idle connection,
// and the easy handle that runs through it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  static std::optional<Slot> make() {
    Slot slot{curl_multi_init(), curl_easy_init()};
    if (!slot.multi || !slot.easy) {
      slot.destroy();
      return std::nullopt;
    }
    curl_multi_setopt(slot.multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  void destroy() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Lets a context's done-callback wake a transfer without touching a handle that is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The state of one transfer, seen by libcurl's callbacks.
class Transfer {
 public:
  Transfer(const core::Context& context, const ResponseHandlers& handlers) : context_(context), handlers_(handlers) {}

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->headerLine(std::string_view(data, size * count)) ? size * count : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body(std::string_view(data, size * count)) ? size * count : 0;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->context_.done() ? 1 : 0;
  }

  const ClientResponse& response() const { return response_; }
  bool headersDelivered() const { return delivered_; }
  const std::optional<core::Error>& callbackError() const { return callbackError_; }

  // Delivers the headers of a reply without body bytes (HEAD, 204) when the transfer ends.
  bool deliverHeaders() {
    if (delivered_) return true;
    delivered_ = true;
    if (!handlers_.onHeaders) return true;
    auto status = handlers_.onHeaders(response_);
    if (!status) {
      callbackError_ = status.error();
      return false;
    }
    return true;
  }

 private:
  bool headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new status line: what came before was an interim reply (100 Continue).
      response_ = ClientResponse{};
      auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        auto code = line.substr(space + 1, 3);
        int value = 0;
        for (char c : code) value = (c >= '0' && c <= '9') ? value * 10 + (c - '0') : -1000;
        response_.status = value > 0 ? value : 0;
      }
      return true;
    }
    if (trimmed(line).empty()) {
      return true;  // the end of a header block
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    response_.headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return true;
  }

  bool body(std::string_view piece) {
    if (!deliverHeaders()) return false;
    if (!handlers_.onData) return true;
    auto status = handlers_.onData(piece);
    if (!status) {
      callbackError_ = status.error();
      return false;
    }
    return true;
  }

  const core::Context& context_;
  const ResponseHandlers& handlers_;
  ClientResponse response_;
  bool delivered_ = false;
  std::optional<core::Error> callbackError_;
};

curl_slist* headerList(const Headers& headers) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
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

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<Slot> idle;

  std::optional<Slot> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Slot slot = idle.back();
        idle.pop_back();
        curl_easy_reset(slot.easy);  // options go; the kept-alive connection stays
        return slot;
      }
    }
    return Slot::make();
  }

  void release(Slot slot, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mu);
      if (idle.size() < options.maxIdleConnections) {
        idle.push_back(slot);
        return;
      }
    }
    slot.destroy();
  }

  void configure(CURL* easy, const ClientRequest& request, curl_slist* headers, Transfer& transfer, char* errorText) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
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
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  }

  // Runs the transfer until it ends or the context does. Returns the transfer's code, or
  // nullopt when the context ended first.
  std::optional<CURLcode> perform(const Slot& slot, const core::Context& context) {
    auto waker = std::make_shared<Waker>();
    waker->multi = slot.multi;
    auto wakeOnDone = context.onDone([waker] { waker->wake(); });
    std::optional<CURLcode> result;
    if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
    }
    while (!result) {
      int running = 0;
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(slot.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      if (result) break;
      if (context.done()) break;
      curl_multi_poll(slot.multi, nullptr, 0, kPollMillis, nullptr);
    }
    wakeOnDone.reset();
    waker->detach();
    curl_multi_remove_handle(slot.multi, slot.easy);
    return result;
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = options;
}

Client::~Client() {
  for (auto& slot : impl_->idle) slot.destroy();
}

core::Result<ClientResponse> Client::send(const core::Context& context, const ClientRequest& request,
                                          const ResponseHandlers& handlers) {
  auto what = [&](std::string_view cause) { return request.method + " \"" + request.url + "\": " + std::string(cause); };
  if (auto why = context.err()) return core::fail(why->wrap(what("request not sent")));
  auto slot = impl_->acquire();
  if (!slot) return core::fail(what("cannot create transfer"), core::ErrorKind::transport);

  Transfer transfer(context, handlers);
  curl_slist* headers = headerList(request.headers);
  char errorText[CURL_ERROR_SIZE] = {};
  impl_->configure(slot->easy, request, headers, transfer, errorText);
  auto code = impl_->perform(*slot, context);
  curl_slist_free_all(headers);

  std::optional<core::Error> failure;
  if (!code || *code == CURLE_ABORTED_BY_CALLBACK) {
    auto why = context.err().value_or(core::Error("context canceled", core::ErrorKind::cancelled));
    failure = why.wrap(what("request ended"));
  } else if (*code == CURLE_WRITE_ERROR && transfer.callbackError()) {
    failure = *transfer.callbackError();
  } else if (*code == CURLE_OPERATION_TIMEDOUT) {
    failure = core::Error(what("timeout exceeded"), core::ErrorKind::timeout);
  } else if (*code != CURLE_OK) {
    std::string cause = errorText[0] ? errorText : curl_easy_strerror(*code);
    failure = core::Error(what(cause), core::ErrorKind::transport);
  } else if (!transfer.deliverHeaders()) {
    failure = *transfer.callbackError();
  }
  // Only a transfer that ended cleanly leaves its connection in a known state for reuse.
  impl_->release(*slot, !failure);
  if (failure) return core::fail(std::move(*failure));
  return transfer.response();
}

core::Result<BufferedResponse> Client::fetch(const core::Context& context, const ClientRequest& request,
                                             std::size_t limit) {
  BufferedResponse buffered;
  ResponseHandlers handlers;
  handlers.onData = [&](std::string_view piece) -> core::Status {
    if (piece.size() > limit - buffered.body.size()) {
      return core::fail("http: response body too large", core::ErrorKind::tooLarge);
    }
    buffered.body.append(piece);
    return core::ok();
  };
  auto response = send(context, request, handlers);
  if (!response) return core::fail(response.error());
  buffered.status = response->status;
  buffered.headers = std::move(response->headers);
  return buffered;
}

}  // namespace tavrin::http
