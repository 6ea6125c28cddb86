/*
 * Counts open connections per listener and per remote address, and turns new ones away once either
 * cap is reached. admit checks and raises both counts under one lock and hands out a ticket; the
 * end of that ticket lowers them through release, so a connection has to keep its ticket for as
 * long as it lives. Address counts span all listeners of one admission. Tickets hold a bare
 * pointer to the admission, which must outlive them.
 */
#include "http/connection_admission_impl.h"

#include <utility>

#include "core/log.h"
#include "platform/memory.h"

namespace tavrin::http::detail {

AdmissionTicket::AdmissionTicket(ConnectionAdmission* admission, std::shared_ptr<AdmissionListener> listener,
                                 boost::asio::ip::address peer)
    : admission_(admission), listener_(std::move(listener)), peer_(std::move(peer)) {}

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)),
      listener_(std::move(other.listener_)),
      peer_(other.peer_) {}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
  if (this != &other) {
    // The place this ticket already holds is returned before it takes over the other one.
    giveBack();
    admission_ = std::exchange(other.admission_, nullptr);
    listener_ = std::move(other.listener_);
    peer_ = other.peer_;
  }
  return *this;
}

AdmissionTicket::~AdmissionTicket() { giveBack(); }

void AdmissionTicket::giveBack() {
  if (auto* admission = std::exchange(admission_, nullptr)) admission->release(*listener_, peer_);
}

ConnectionAdmission::ConnectionAdmission(std::size_t perListener, std::size_t perAddress)
    : listenerCap_(perListener), addressCap_(perAddress) {}

std::shared_ptr<AdmissionListener> ConnectionAdmission::addListener(std::string shown) {
  auto listener = std::make_shared<AdmissionListener>();
  listener->shown = std::move(shown);
  return listener;
}

std::optional<AdmissionTicket> ConnectionAdmission::admit(const std::shared_ptr<AdmissionListener>& listener,
                                                          boost::asio::ip::address peer) {
  // Converted before counting and before the ticket stores it, so release finds the same key.
  peer = countedAddress(peer);
  std::lock_guard lock(mu_);
  if (listener->open >= listenerCap_) {
    noteRefusal(*listener, "listener");
    return std::nullopt;
  }
  auto& fromPeer = openByAddress_[peer];
  if (fromPeer >= addressCap_) {
    noteRefusal(*listener, "address");
    return std::nullopt;
  }
  ++fromPeer;
  // Past half the cap counts as a burst even without a refusal: with a cap of 10 the sixth
  // connection sets the flag.
  if (++listener->open >= listenerCap_ / 2 + 1) listener->inBurst = true;
  return AdmissionTicket(this, listener, peer);
}

// Called with mu_ held, as it changes the listener's flags.
void ConnectionAdmission::noteRefusal(AdmissionListener& listener, std::string_view cap) {
  listener.inBurst = true;
  if (std::exchange(listener.refusalLogged, true)) return;
  core::Logger::process().warn("Closing new connections past a cap", {{"listener", listener.shown},
                                                                      {"cap", std::string(cap)}});
}

void ConnectionAdmission::release(AdmissionListener& listener, const boost::asio::ip::address& peer) {
  bool burstEnded = false;
  {
    std::lock_guard lock(mu_);
    // An address is erased at zero, so the map does not grow with every peer ever seen.
    if (auto found = openByAddress_.find(peer); found != openByAddress_.end() && --found->second == 0) {
      openByAddress_.erase(found);
    }
    if (--listener.open == 0 && listener.inBurst) {
      listener.inBurst = false;
      listener.refusalLogged = false;
      burstEnded = true;
    }
  }
  // Runs after the lock is released, so that admissions do not wait for it.
  if (burstEnded) platform::returnFreeMemory();
}

boost::asio::ip::address countedAddress(const boost::asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
  }
  return peer;
}

}  // namespace tavrin::http::detail
