// Kept-alive connections waiting for their next request, found by the route they lead to. The
// oldest goes first when more than the limit would wait.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::http::detail {

template <class Connection>
class IdlePool {
 public:
  explicit IdlePool(std::size_t limit = 0) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  void raiseLimit(std::size_t limit) { limit_ = std::max(limit_, limit); }
  std::size_t size() const { return waiting_.size(); }

  // The connection that has waited least, for its socket is the likeliest to be open still.
  std::optional<Connection> take(const std::string& route) {
    for (auto entry = waiting_.rbegin(); entry != waiting_.rend(); ++entry) {
      if (entry->first != route) continue;
      Connection connection = std::move(entry->second);
      waiting_.erase(std::next(entry).base());
      return connection;
    }
    return std::nullopt;
  }

  void put(std::string route, Connection connection) {
    if (limit_ == 0) return;
    if (waiting_.size() == limit_) waiting_.pop_front();
    waiting_.emplace_back(std::move(route), std::move(connection));
  }

  // Keeps `connection` only while there is room, without pushing an older one out.
  void putIfRoom(std::string route, Connection connection) {
    if (waiting_.size() < limit_) waiting_.emplace_back(std::move(route), std::move(connection));
  }

  void clear() { waiting_.clear(); }

 private:
  std::size_t limit_;
  std::deque<std::pair<std::string, Connection>> waiting_;
};

}  // namespace tavrin::http::detail
