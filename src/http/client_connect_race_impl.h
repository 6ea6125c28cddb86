// Connecting to a host with several addresses in the manner of RFC 8305 (Happy Eyeballs v2): the
// families alternate, IPv6 first; each attempt has a head start of `kAttemptDelay` before the next
// begins, while it keeps running; a failed attempt starts the next at once. The first connection
// wins and the others are closed. Addresses may arrive while attempts run, as each family's
// lookup answers. Runs on one io_context's thread; the caller's own timer bounds the whole race.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "http/client_lookup_impl.h"

namespace tavrin::http::detail {

inline constexpr std::chrono::milliseconds kAttemptDelay{250};

class ConnectRace : public std::enable_shared_from_this<ConnectRace> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // The winner, or the last attempt's error (host_not_found when there was no address at all).
  using Done = std::function<void(boost::system::error_code, Socket)>;

  ConnectRace(boost::asio::io_context& io, std::uint16_t port, Done done);

  void add(const Addresses& addresses);
  // No more addresses will come: once the running attempts have failed, the race fails.
  void addressesComplete();
  // Closes every attempt; `done` is not called after this.
  void cancel();

  bool hadAddresses() const { return hadAddresses_; }

 private:
  void startNext();
  void armDelay();
  void endDelay();
  void onAttempt(Socket* attempt, boost::system::error_code error);
  void finishIfLost();
  void end(boost::system::error_code error, Socket winner);
  bool pending() const { return !v6_.empty() || !v4_.empty(); }

  boost::asio::io_context& io_;
  std::uint16_t port_;
  Done done_;
  boost::asio::steady_timer delay_;
  std::uint64_t delayGeneration_ = 0;
  bool delayRunning_ = false;
  const Socket* leading_ = nullptr;  // the attempt whose head start the delay is
  std::deque<boost::asio::ip::tcp::endpoint> v6_;
  std::deque<boost::asio::ip::tcp::endpoint> v4_;
  bool v6Next_ = true;
  std::vector<std::unique_ptr<Socket>> attempts_;
  boost::system::error_code lastError_;
  bool hadAddresses_ = false;
  bool complete_ = false;
  bool ended_ = false;
};

}  // namespace tavrin::http::detail
