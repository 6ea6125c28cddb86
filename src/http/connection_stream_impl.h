// One accepted connection's byte stream, plain TCP or TLS over TCP, behind one type so that the
// connection code is written once. Meets Asio's AsyncReadStream and AsyncWriteStream.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace tavrin::http::detail {

class ConnectionStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;
  using executor_type = Socket::executor_type;

  // `tls` null: plain TCP.
  ConnectionStream(Socket socket, SSL_CTX* tls) : socket_(std::move(socket)) {
    if (!tls) return;
    if (SSL* ssl = SSL_new(tls)) {
      tls_.emplace(socket_, ssl);  // the stream owns `ssl` from here on
    } else {
      broken_ = true;
    }
  }

  // True when the TLS state could not be made; such a connection is closed at once.
  bool broken() const { return broken_; }
  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  bool isTls() const { return tls_.has_value(); }
  TlsStream& tls() { return *tls_; }

  template <class Buffers, class ReadHandler>
  void async_read_some(const Buffers& buffers, ReadHandler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<ReadHandler>(handler));
    } else {
      socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }
  }

  template <class Buffers, class WriteHandler>
  void async_write_some(const Buffers& buffers, WriteHandler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<WriteHandler>(handler));
    } else {
      socket_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }
  }

 private:
  Socket socket_;
  std::optional<TlsStream> tls_;
  bool broken_ = false;
};

}  // namespace tavrin::http::detail
