/*
 * Sends method calls over sd-bus without blocking and turns its errors into text. callAsync moves
 * the handler to the heap and passes its address as userdata; runReplyHandler calls it there and
 * deleteReplyHandler frees it with the slot. A failure to send comes back as a status, while later
 * ones reach the handler as a reply that replyErrorText can read.
 */
#include "tray/linux/bus.h"

#include <cstring>

namespace tavrin::tray::freedesktop {
namespace {

int runReplyHandler(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  (*static_cast<ReplyHandler*>(userdata))(reply);
  return 0;
}

void deleteReplyHandler(void* userdata) { delete static_cast<ReplyHandler*>(userdata); }

}  // namespace

std::string errnoText(int negativeCode) { return std::strerror(negativeCode < 0 ? -negativeCode : negativeCode); }

std::string BusError::text(int code) const {
  if (sdBus().error_is_set(&error_) && error_.message) return error_.message;
  // An error can be set without a message; its name is then used before falling back to `code`.
  if (sdBus().error_is_set(&error_)) return error_.name;
  return errnoText(code);
}

std::string replyErrorText(sd_bus_message* reply) {
  if (!sdBus().message_is_method_error(reply, nullptr)) return "";
  const sd_bus_error* error = sdBus().message_get_error(reply);
  if (error && error->message && *error->message) return error->message;
  if (error && error->name) return error->name;
  return errnoText(sdBus().message_get_errno(reply));
}

core::Status callAsync(sd_bus* bus, sd_bus_message* call, ReplyHandler onReply, std::uint64_t timeoutUsec) {
  auto handler = std::make_unique<ReplyHandler>(std::move(onReply));
  sd_bus_slot* slot = nullptr;
  int r = sdBus().call_async(bus, &slot, call, runReplyHandler, handler.get(), timeoutUsec);
  if (r < 0) return core::fail(errnoText(r));
  // The bus owns the floating slot; the handler goes with it, after the reply or when the bus closes.
  sdBus().slot_set_destroy_callback(slot, deleteReplyHandler);
  // Released only once the slot frees the object; a failed call_async has returned earlier, with
  // `handler` still owning it.
  handler.release();
  sdBus().slot_set_floating(slot, 1);
  // Drops this function's reference after the slot has become floating; dropping the last one
  // earlier would cancel the call.
  sdBus().slot_unref(slot);
  return core::ok();
}

core::Result<MessagePtr> newMethodCall(sd_bus* bus, const char* destination, const char* path,
                                       const char* interface, const char* member) {
  sd_bus_message* message = nullptr;
  int r = sdBus().message_new_method_call(bus, &message, destination, path, interface, member);
  if (r < 0) return core::fail(std::string(member) + ": " + errnoText(r));
  return MessagePtr(message);
}

}  // namespace tavrin::tray::freedesktop
