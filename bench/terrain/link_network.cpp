/*
 * Builds the shaped link by running `ip` and `tc` commands, and opens listeners inside it. `setUp`
 * makes the namespaces first, then the veth pair, addresses and shaping, each step needing the
 * ones before it. Namespaces are recorded as they are made, so the destructor can undo a setup
 * that stopped halfway.
 */
#include "link_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

#include "processes.h"

namespace tavrin::bench {

namespace {

constexpr const char* clientIP = "10.199.0.1";
constexpr const char* clientEnd = "veth-client";
constexpr const char* serverEnd = "veth-server";

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

// The process id in the names keeps runs at the same time apart.
LinkNetwork::LinkNetwork(LinkShape shape)
    : shape_(std::move(shape)),
      serverNamespace_("tavrin-bench-" + std::to_string(::getpid()) + "-server"),
      clientNamespace_("tavrin-bench-" + std::to_string(::getpid()) + "-client") {}

LinkNetwork::~LinkNetwork() {
  // Exit statuses are ignored: a destructor must not throw, and the other namespace should still
  // be deleted.
  for (const auto& name : made_) run({"ip", "netns", "delete", name});
}

void LinkNetwork::setUp() {
  addNamespace(serverNamespace_);
  addNamespace(clientNamespace_);
  // Both ends are created directly inside their namespaces, so their names never appear in the
  // caller's.
  mustRun({"ip", "link", "add", clientEnd, "netns", clientNamespace_, "type", "veth", "peer", "name", serverEnd,
           "netns", serverNamespace_});
  mustRun({"ip", "-n", clientNamespace_, "address", "add", std::string(clientIP) + "/30", "dev", clientEnd});
  mustRun({"ip", "-n", serverNamespace_, "address", "add", std::string(serverIP) + "/30", "dev", serverEnd});
  mustRun({"ip", "-n", clientNamespace_, "link", "set", clientEnd, "up"});
  mustRun({"ip", "-n", serverNamespace_, "link", "set", serverEnd, "up"});
  // Egress shaping: it limits what the server sends, the direction downloads take.
  mustRun({"ip", "netns", "exec", serverNamespace_, "tc", "qdisc", "add", "dev", serverEnd, "root", "tbf", "rate",
           shape_.rate, "burst", shape_.burst, "latency", shape_.latency});
}

void LinkNetwork::addNamespace(const std::string& name) {
  mustRun({"ip", "netns", "add", name});
  // Reached only if the command succeeded, so a namespace that could not be added is not deleted
  // later.
  made_.push_back(name);
}

void LinkNetwork::mustRun(const std::vector<std::string>& arguments) {
  if (run(arguments) != 0) throw std::runtime_error("failed: " + joined(arguments));
}

void enterNetworkNamespace(const std::string& name) {
  int handle = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved here because close may overwrite it.
  int failure = handle < 0 || ::setns(handle, CLONE_NEWNET) != 0 ? errno : 0;
  if (handle >= 0) ::close(handle);
  if (failure) throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(failure));
}

http::Listener listenInNamespace(const std::string& name, const std::string& ip) {
  auto listen = [&] {
    enterNetworkNamespace(name);
    auto listener = http::listenTCP(ip, "0");
    if (!listener) throw std::runtime_error(listener.error().message());
    return std::move(*listener);
  };
  // `get` waits for the thread and rethrows here whatever it threw.
  return std::async(std::launch::async, listen).get();
}

}  // namespace tavrin::bench
