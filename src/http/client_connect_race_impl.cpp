/*
 * Addresses wait in one queue per family, and `startNext` turns them into attempts one at a time,
 * called when addresses arrive, when a head start runs out or when an attempt fails. Success, or
 * failure of the last attempt once `addressesComplete` was called, leads to `end`, which reports
 * once. Without that call a race with nothing left to try keeps waiting.
 */
#include "http/client_connect_race_impl.h"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace tavrin::http::detail {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

ConnectRace::ConnectRace(boost::asio::io_context& io, std::uint16_t port, Done done)
    : io_(io), port_(port), done_(std::move(done)), delay_(io) {}

void ConnectRace::add(const Addresses& addresses) {
  if (ended_) return;
  for (const auto& address : addresses) {
    hadAddresses_ = true;
    (address.is_v6() ? v6_ : v4_).emplace_back(address, port_);
  }
  // Without an attempt whose head start still runs, the new addresses need not wait.
  if (!delayRunning_) startNext();
}

void ConnectRace::addressesComplete() {
  complete_ = true;
  finishIfLost();
}

void ConnectRace::cancel() {
  ended_ = true;
  done_ = nullptr;
  delay_.cancel();
  attempts_.clear();  // closes them; their handlers see `ended_`
}

void ConnectRace::startNext() {
  if (ended_ || !pending()) return;
  // IPv6 is used on its turn if it has an address, or whenever IPv4 has none; `pending` ensures
  // one queue is filled. With a and b in IPv6 and c in IPv4, the order is a, c, b.
  auto& family = (v6Next_ && !v6_.empty()) || v4_.empty() ? v6_ : v4_;
  v6Next_ = &family == &v4_;
  tcp::endpoint endpoint = family.front();
  family.pop_front();
  auto attempt = std::make_unique<Socket>(io_);
  Socket* socket = attempt.get();
  attempts_.push_back(std::move(attempt));
  leading_ = socket;
  socket->async_connect(endpoint, [self = shared_from_this(), socket](error_code error) {
    self->onAttempt(socket, error);
  });
  armDelay();
}

void ConnectRace::armDelay() {
  delayRunning_ = true;
  // Cancelling cannot recall a handler already queued without an error; its older number makes it
  // return.
  std::uint64_t generation = ++delayGeneration_;
  delay_.expires_after(kAttemptDelay);
  delay_.async_wait([self = shared_from_this(), generation](error_code error) {
    if (error || self->ended_ || generation != self->delayGeneration_) return;
    self->delayRunning_ = false;
    self->startNext();
  });
}

// Addresses that come after the attempt in the lead has failed need not wait for its head start.
void ConnectRace::endDelay() {
  delayRunning_ = false;
  ++delayGeneration_;
  delay_.cancel();
}

void ConnectRace::onAttempt(Socket* socket, error_code error) {
  if (ended_) return;
  auto found = std::find_if(attempts_.begin(), attempts_.end(), [&](const auto& a) { return a.get() == socket; });
  if (found == attempts_.end()) return;
  // Taken out of the list first, so a winner survives the clearing in `cancel` and a failed
  // attempt no longer counts as running.
  std::unique_ptr<Socket> attempt = std::move(*found);
  attempts_.erase(found);
  if (!error) return end({}, std::move(*attempt));
  lastError_ = error;
  // When an older attempt fails with nothing pending, the lead keeps its head start.
  if (socket == leading_) {
    leading_ = nullptr;
    endDelay();
  }
  if (pending()) return startNext();  // a failure hands over at once, with a fresh head start
  finishIfLost();
}

void ConnectRace::finishIfLost() {
  if (ended_ || !complete_ || pending() || !attempts_.empty()) return;
  error_code error = lastError_ ? lastError_ : error_code(boost::asio::error::host_not_found);
  end(error, Socket(io_));
}

void ConnectRace::end(error_code error, Socket winner) {
  // Moved out first because `cancel` clears `done_`; with `ended_` set by then, the callback may
  // call back into the race without effect.
  auto done = std::move(done_);
  cancel();
  if (done) done(error, std::move(winner));
}

}  // namespace tavrin::http::detail
