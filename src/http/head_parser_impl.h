// A parser of one message head whose fields live in a bump arena: a head's dozen fields cost no
// allocation of their own, and all of them go at once when the next head starts. The arena is made
// with the first head and kept for the next ones, so a connection that never sends one costs
// nothing. Heads larger than the arena's own room spill into ordinary allocations.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace tavrin::http::detail {

template <bool isRequest>
class HeadParser {
 public:
  using Parser = boost::beast::http::parser<isRequest, boost::beast::http::buffer_body, std::pmr::polymorphic_allocator<char>>;

  HeadParser() = default;
  HeadParser(const HeadParser&) = delete;
  HeadParser& operator=(const HeadParser&) = delete;

  // A new parser for the next head; the previous one and its fields are gone.
  Parser& start() {
    reset();
    if (!arena_) arena_ = std::make_unique<Arena>();
    return parser_.emplace(std::piecewise_construct, std::make_tuple(),
                           std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena_->resource)));
  }
  void reset() {
    parser_.reset();
    if (arena_) arena_->resource.release();
  }

  explicit operator bool() const { return parser_.has_value(); }
  Parser& operator*() { return *parser_; }
  Parser* operator->() { return &*parser_; }

 private:
  struct Arena {
    static constexpr std::size_t kRoomBytes = 1536;  // a usual head's fields, with the arena's bookkeeping
    std::array<std::byte, kRoomBytes> room;
    std::pmr::monotonic_buffer_resource resource{room.data(), room.size()};
  };
  std::unique_ptr<Arena> arena_;
  std::optional<Parser> parser_;  // after the arena, so it goes first
};

}  // namespace tavrin::http::detail
