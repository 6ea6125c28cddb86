// A listener on [::1]:port whose accept queue is full, so that the kernel drops every new SYN to
// it as a broken IPv6 route does. POSIX only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tavrin::testing {

class DroppingListener {
 public:
  explicit DroppingListener(int port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 0) == 0;
    for (int i = 0; listening_ && i < 3; ++i) {  // fill the queue; the later ones hang unanswered
      int filler = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
  }
  ~DroppingListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  // False where there is no IPv6 loopback, or the port is taken there.
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::vector<int> fillers_;
};

}  // namespace tavrin::testing
