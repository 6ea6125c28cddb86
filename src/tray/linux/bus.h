// Small helpers over sd-bus: owning pointers, error texts and calls that do not block the loop.
#pragma once

#include "tray/linux/sd_bus_library.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace tavrin::tray::freedesktop {

struct BusCloser {
  void operator()(sd_bus* bus) const { sdBus().flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sdBus().message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sdBus().slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error that frees itself.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sdBus().error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // The bus's message when there is one, else the text of the negative errno `code`.
  std::string text(int code) const;

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

std::string errnoText(int negativeCode);

// The error a reply carries, or "" for a successful reply.
std::string replyErrorText(sd_bus_message* reply);

// Sends `call` and returns at once; `onReply` runs later inside sd_bus_process with the reply, an
// error reply or the bus's own timeout error. It is dropped unrun if the bus closes first.
using ReplyHandler = std::function<void(sd_bus_message* reply)>;
core::Status callAsync(sd_bus* bus, sd_bus_message* call, ReplyHandler onReply, std::uint64_t timeoutUsec);

// A new method call message, or an error naming the member.
core::Result<MessagePtr> newMethodCall(sd_bus* bus, const char* destination, const char* path,
                                       const char* interface, const char* member);

}  // namespace tavrin::tray::freedesktop
