#include "tray/linux/portal_opener.h"

#include <cstdint>

#include "tray/linux/bus.h"

namespace tavrin::tray::freedesktop {
namespace {

// The portal answers at once with a request handle; the user's choice comes later, unawaited.
constexpr std::uint64_t portalTimeoutUsec = 5'000'000;

core::Status sendOpenURI(sd_bus* bus, const std::string& destination, ReplyHandler onReply) {
  auto call = newMethodCall(bus, portalName, portalPath, portalOpenURIInterface, "OpenURI");
  if (!call) return std::unexpected(call.error());
  // No parent window (the tray has none) and no options.
  if (int r = sdBus().message_append(call->get(), "ssa{sv}", "", destination.c_str(), 0); r < 0) {
    return core::fail(errnoText(r));
  }
  return callAsync(bus, call->get(), std::move(onReply), portalTimeoutUsec);
}

}  // namespace

void openThroughPortal(sd_bus* bus, const std::string& destination, const UrlOpener& fallback) {
  auto sent = sendOpenURI(bus, destination, [destination, fallback](sd_bus_message* reply) {
    if (!replyErrorText(reply).empty()) fallback.open(destination);
  });
  if (!sent) fallback.open(destination);
}

}  // namespace tavrin::tray::freedesktop
