// Accepting connections on one listener, pausing at the server's connection cap, closing those
// past the listener's and the address's caps at once, and waiting out a shortage of descriptors
// or memory.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "http/server_core_impl.h"

namespace tavrin::http::detail {

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(ServerCore& server, std::shared_ptr<SSL_CTX> tls, std::shared_ptr<AdmissionListener> counted);

  tcp::acceptor& socket() { return socket_; }

  void accept();   // takes the next client unless the connection cap is reached
  void resume();   // after the cap was reached and a connection ended
  void close();

 private:
  void onAccept(error_code error, tcp::socket peer);
  void admit(tcp::socket peer);
  static bool isResourceShortage(error_code error);
  // Out of descriptors or memory: wait a little, doubling the wait up to a second.
  void retryLater();

  ServerCore& server_;
  std::shared_ptr<SSL_CTX> tls_;
  std::shared_ptr<AdmissionListener> counted_;
  tcp::acceptor socket_;
  asio::steady_timer retry_;
  std::chrono::milliseconds retryDelay_{0};
  bool accepting_ = false;
  bool paused_ = false;
};

}  // namespace tavrin::http::detail
