// What handlers see of HTTP: a request, a response writer and a handler, in the vocabulary of
// the handlers themselves rather than of the server library underneath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::http {

// Multi-valued header fields; names compare without regard to letter case. The fields' text
// sits in one buffer, so a reply's dozen fields cost two allocations rather than one or two each.
class Headers {
 public:
  // Views into the headers, valid until they change.
  struct Field {
    std::string_view name;
    std::string_view value;
    bool operator==(const Field&) const = default;
  };

  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const Headers* headers, std::size_t index) : headers_(headers), index_(index) {}
    Field operator*() const { return headers_->at(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      auto before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const Headers* headers_ = nullptr;
    std::size_t index_ = 0;
  };

  // The first value, or "" when absent.
  std::string get(std::string_view name) const;
  // The same without a copy; valid until these headers change.
  std::string_view view(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  void set(std::string_view name, std::string_view value);  // replaces every earlier value
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The fields in the order they were added.
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, slots_.size()}; }
  Field at(std::size_t index) const;
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

  bool operator==(const Headers& other) const;

 private:
  struct Slot {
    std::size_t at;  // where the name starts in text_; the value follows it
    std::size_t nameSize;
    std::size_t valueSize;
  };
  bool holdsText(std::string_view part) const;
  void compact();

  std::string text_;
  std::vector<Slot> slots_;
  std::size_t unusedBytes_ = 0;  // text of removed fields, dropped once it outweighs the rest
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A request body read piece by piece.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes; 0 means the body has ended.
  virtual core::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// A body held in memory (tests, and requests without a body).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string body = {}) : body_(std::move(body)) {}
  core::Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

struct Request {
  std::string method;
  std::string target;    // path and query as sent (an absolute-form target's origin-form part)
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", as sent; empty for "?" alone
  Headers headers;
  std::string host;                   // the Host header, or an absolute-form target's authority
  std::optional<std::uint64_t> contentLength;  // absent when unknown (chunked) 
  std::string peerAddress;   // "host:port" of the client, IPv6 in brackets
  std::string localAddress;  // "host:port" the connection arrived on
  bool tls = false;
  core::Context context;     // ends when the client goes away or the server shuts down
  std::shared_ptr<BodyReader> body = std::make_shared<StringBodyReader>();
};

// Reads the whole body; more than `limit` bytes is an error of kind tooLarge.
core::Result<std::string> readBody(Request& request, std::size_t limit);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Reply headers; changes after the status is written have no effect.
  virtual Headers& header() = 0;
  // Sends the status and headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes (the status defaults to 200). False when the client is gone or the
  // write timed out; a HEAD reply drops the bytes and returns true.
  virtual bool write(std::string_view bytes) = 0;
  virtual bool headerWritten() const = 0;
  // Ends the request without a reply, for a caller that went away: what was not sent yet never
  // is, the connection closes, and later writes fail.
  virtual void abandon() = 0;
};

class EventLoop;

// A reply finished later, from any thread, while no thread waits for it. Whatever `response()`
// holds goes out at `finish`; a reply dropped unfinished closes its connection. A closing server
// waits for its unfinished replies as it waits for its handlers (their contexts have ended).
class DeferredReply {
 public:
  virtual ~DeferredReply() = default;
  virtual ResponseWriter& response() = 0;  // buffers the whole reply; use from one thread at a time
  virtual void finish() = 0;               // only the first call counts
  virtual EventLoop& loop() = 0;           // the thread that offered the request
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serveHTTP(ResponseWriter& response, Request& request) = 0;
  // Offered first, on the server's event loop, for a request that has no body left to read. A
  // handler that can answer without blocking takes it by returning true and finishes `reply`
  // later; it must not block here. False, with `reply` untouched, sends the request on to
  // serveHTTP on a thread of its own. `request` lives only during this call.
  virtual bool serveDeferred(Request& request, const std::shared_ptr<DeferredReply>& reply) {
    (void)request;
    (void)reply;
    return false;
  }
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

class FunctionHandler : public Handler {
 public:
  explicit FunctionHandler(HandlerFunc function) : function_(std::move(function)) {}
  void serveHTTP(ResponseWriter& response, Request& request) override { function_(response, request); }

 private:
  HandlerFunc function_;
};

// A plain-text reply: the message and a line feed, "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", any "Content-Length" set earlier removed.
void errorReply(ResponseWriter& response, int status, std::string_view message);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// Splits "host:port" (IPv6 in brackets). nullopt when it does not split.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view address);

}  // namespace tavrin::http

namespace tavrin::http {

// Splits an origin-form target into its percent-decoded path and raw query.
// nullopt for a target that is not origin-form or holds a bad escape.
struct Target {
  std::string path;
  std::string rawQuery;
};
std::optional<Target> parseTarget(std::string_view target);

// An absolute-form target ("http://127.0.0.1:8878/healthz?x=1") split into its scheme in lower
// case, its authority as sent and its origin-form rest ("/healthz?x=1"; "/" for an empty path).
// nullopt for any other form, a scheme other than http and https, user information or no host.
struct AbsoluteTarget {
  std::string scheme;
  std::string authority;
  std::string originForm;
};
std::optional<AbsoluteTarget> parseAbsoluteTarget(std::string_view target);

// The value of one hexadecimal digit of a percent escape; -1 for any other character.
int hexDigitValue(char c);

// A port written in decimal digits, 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parsePort(std::string_view digits);

// The host of a Host field value, `uri-host [":" port]` with a port of 1 to 65535 (an IPv6 literal
// without its brackets). nullopt for anything else, such as a list of hosts or a bad port.
std::optional<std::string> hostOfHostField(std::string_view value);

// RFC 9110's tchar: the letters, digits and "!#$%&'*+-.^_`|~" of a method or a header field name.
bool isTokenChar(char c);
// One tchar or more.
bool isToken(std::string_view text);
// A byte a header field value may hold as sent: a visible character, obs-text (0x80-0xFF), a
// space or a tab. Never a control byte, DEL, CR, LF or NUL.
inline bool isFieldValueChar(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}
bool isFieldValue(std::string_view text);

}  // namespace tavrin::http
