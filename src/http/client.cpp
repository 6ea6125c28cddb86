#include "http/client.h"

#include "http/curl_transfer_impl.h"

#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::http {
namespace {

using detail::Transfer;

// How often a transfer looks at its context while the network is quiet. A cancelled context
// also wakes the transfer at once.
constexpr int kPollMillis = 20;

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
  detail::initCurlOnce();
  impl_->options = options;
}

Client::~Client() {
  for (auto& slot : impl_->idle) slot.destroy();
}

core::Result<ClientResponse> Client::send(const core::Context& context, const ClientRequest& request,
                                          const ResponseHandlers& handlers) {
  if (auto why = context.err()) return core::fail(why->wrap(detail::describeFailure(request, "request not sent")));
  auto slot = impl_->acquire();
  if (!slot) return core::fail(detail::describeFailure(request, "cannot create transfer"), core::ErrorKind::transport);

  Transfer transfer(context, handlers);
  curl_slist* headers = detail::headerList(request.headers);
  char errorText[CURL_ERROR_SIZE] = {};
  detail::configureTransfer(slot->easy, impl_->options, request, headers, transfer, errorText);
  auto code = impl_->perform(*slot, context);
  curl_slist_free_all(headers);
  auto failure = transfer.failure(request, code, errorText);
  // Only a transfer that ended cleanly leaves its connection in a known state for reuse.
  impl_->release(*slot, !failure);
  if (failure) return core::fail(std::move(*failure));
  return transfer.response();
}

core::Result<BufferedResponse> fetchBuffered(
    const std::function<core::Result<ClientResponse>(const ResponseHandlers&)>& send, std::size_t limit) {
  BufferedResponse buffered;
  ResponseHandlers handlers;
  handlers.onData = [&](std::string_view piece) -> core::Status {
    if (piece.size() > limit - buffered.body.size()) {
      return core::fail("http: response body too large", core::ErrorKind::tooLarge);
    }
    buffered.body.append(piece);
    return core::ok();
  };
  auto response = send(handlers);
  if (!response) return core::fail(response.error());
  buffered.status = response->status;
  buffered.headers = std::move(response->headers);
  return buffered;
}

core::Result<BufferedResponse> Client::fetch(const core::Context& context, const ClientRequest& request,
                                             std::size_t limit) {
  return fetchBuffered([&](const ResponseHandlers& handlers) { return send(context, request, handlers); }, limit);
}

}  // namespace tavrin::http
