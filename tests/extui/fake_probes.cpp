/*
 * Simulates probe replies without sockets. Every read logs its URL, waits while held, then answers
 * from the set of game ports. One condition variable serves both directions: it tells awaitStarted
 * of new probes and wakes held probes on release or cancellation.
 */
#include "extui/fake_probes.h"

#include "extui-sim/simulator.h"

namespace tavrin::extui::testing {

namespace {

std::string portOf(const std::string& url) {
  auto authorityEnd = url.find('/', url.find("://") + 3);
  auto authority = url.substr(0, authorityEnd);
  return authority.substr(authority.rfind(':') + 1);
}

std::string pathOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

}  // namespace

ReadFunc FakeProbes::reader() {
  return [this](const core::Context& context, std::string_view url, std::int64_t) {
    return read(context, std::string(url));
  };
}

void FakeProbes::setGamePorts(std::set<std::string> ports) {
  std::lock_guard lock(mu_);
  gamePorts_ = std::move(ports);
}

void FakeProbes::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeProbes::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

void FakeProbes::awaitStarted(std::size_t count) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return urls_.size() >= count; });
}

std::vector<std::string> FakeProbes::urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::size_t FakeProbes::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

core::Result<ReadReply> FakeProbes::read(const core::Context& context, const std::string& url) {
  // Notifying under mu_ keeps a cancellation from falling between the waiter's check and its
  // sleep.
  auto wake = context.onDone([this] {
    std::lock_guard inner(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  urls_.push_back(url);
  ++running_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held_ || context.done(); });
  --running_;
  // A finished context wins over any reply, even if the probes were released meanwhile.
  if (auto err = context.err()) return core::fail(*err);
  // Ports are looked up after the wait, so setGamePorts also decides for probes already held.
  if (!gamePorts_.contains(portOf(url))) return core::fail("connection refused", core::ErrorKind::transport);
  auto path = pathOf(url);
  if (path == "/map_info.json") return ReadReply{extuisim::sampleMapInfo(), "application/json"};
  if (path == "/indicators") return ReadReply{extuisim::sampleIndicators(), "application/json"};
  if (path == "/icons.ttf") return ReadReply{extuisim::sampleFont(), "font/ttf"};
  return core::fail(path + " returned HTTP 404");
}

}  // namespace tavrin::extui::testing
