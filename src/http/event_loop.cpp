#include "http/event_loop.h"

#include <boost/asio/io_context.hpp>

#include <exception>

#include "core/log.h"

namespace tavrin::http {

void runEventLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& failure) {
      // The handler that threw is gone, and with it the connection or transfer it served.
      core::Logger::process().error("http: event loop handler failed", {{"error", failure.what()}});
    } catch (...) {
      core::Logger::process().error("http: event loop handler failed");
    }
  }
}

}  // namespace tavrin::http
