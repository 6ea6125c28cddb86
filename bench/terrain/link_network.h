// Two network namespaces joined by a veth pair, the server's end shaped to a rate with tbf: a
// link like a home connection's, on this machine. Made by the process that supervises the run,
// which takes it down again whatever happens to the run.
#pragma once

#include <string>
#include <vector>

#include "http/listener.h"

namespace tavrin::bench {

struct LinkShape {
  std::string rate = "100mbit";
  std::string burst = "64kb";     // what may go out at once after a pause
  std::string latency = "50ms";   // the longest a packet may wait in the queue before it is dropped
  double bitsPerSecond = 100e6;   // the rate, for the link's limit
};

class LinkNetwork {
 public:
  explicit LinkNetwork(LinkShape shape);
  ~LinkNetwork();  // deletes both namespaces, and with them the veth pair
  LinkNetwork(const LinkNetwork&) = delete;
  LinkNetwork& operator=(const LinkNetwork&) = delete;

  // Creates the namespaces, the pair, the addresses and the shaping; throws on failure.
  void setUp();

  const LinkShape& shape() const { return shape_; }
  std::string serverNamespace() const { return serverNamespace_; }
  std::string clientNamespace() const { return clientNamespace_; }
  static constexpr const char* serverIP = "10.199.0.2";

 private:
  void addNamespace(const std::string& name);
  void mustRun(const std::vector<std::string>& arguments);

  LinkShape shape_;
  std::string serverNamespace_, clientNamespace_;
  std::vector<std::string> made_;
};

// Moves the calling thread (only) into the named network namespace; throws on failure.
void enterNetworkNamespace(const std::string& name);

// A listener on `ip` made in the named namespace, from a thread that exists only for that: the
// socket stays in that namespace wherever it is served from.
http::Listener listenInNamespace(const std::string& name, const std::string& ip);

}  // namespace tavrin::bench
