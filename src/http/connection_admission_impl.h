// Which accepted connections a server takes on: at most so many at once on each listener and from
// each remote address; the rest are closed at accept, so that one host cannot make the server hold
// memory for thousands of half-sent handshakes. A burst of refusals is logged once, and when the
// listener it hit is empty again, the memory the burst took goes back to the system.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::http::detail {

class ConnectionAdmission;

// One listener's connections, as its admission counts them (under the admission's lock).
struct AdmissionListener {
  std::string shown;  // the bound address, for the log
  std::size_t open = 0;
  bool inBurst = false;        // it refused, or filled half its cap, since it was last empty
  bool refusalLogged = false;  // in this burst
};

// An admitted connection's place; given back when the ticket is destroyed.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(ConnectionAdmission* admission, std::shared_ptr<AdmissionListener> listener,
                  boost::asio::ip::address peer);
  AdmissionTicket(AdmissionTicket&& other) noexcept;
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  ~AdmissionTicket();

 private:
  void giveBack();
  ConnectionAdmission* admission_ = nullptr;
  std::shared_ptr<AdmissionListener> listener_;
  boost::asio::ip::address peer_;
};

class ConnectionAdmission {
 public:
  ConnectionAdmission(std::size_t perListener, std::size_t perAddress);

  std::shared_ptr<AdmissionListener> addListener(std::string shown);
  // A ticket for a connection from `peer` on `listener`, or none when either cap is reached.
  std::optional<AdmissionTicket> admit(const std::shared_ptr<AdmissionListener>& listener,
                                       boost::asio::ip::address peer);

 private:
  friend class AdmissionTicket;
  void release(AdmissionListener& listener, const boost::asio::ip::address& peer);
  void noteRefusal(AdmissionListener& listener, std::string_view cap);

  const std::size_t listenerCap_;
  const std::size_t addressCap_;
  std::mutex mu_;
  std::map<boost::asio::ip::address, std::size_t> openByAddress_;  // only addresses with connections
};

// The address a peer is counted under: an IPv4 peer reached through an IPv6 socket counts as itself.
boost::asio::ip::address countedAddress(const boost::asio::ip::address& peer);

}  // namespace tavrin::http::detail
