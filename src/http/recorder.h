// An in-memory response writer, so that handlers are tested without sockets.
#pragma once

#include <string>

#include "http/message.h"

namespace tavrin::http {

class ResponseRecorder : public ResponseWriter {
 public:
  // `headRequest`: drop body bytes as a server does for HEAD.
  explicit ResponseRecorder(bool headRequest = false) : headRequest_(headRequest) {}

  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool headerWritten() const override { return written_; }
  void abandon() override { abandoned_ = true; }

  // Status 200 when the handler wrote nothing; headers as they were when the status went out.
  int status() const { return written_ ? status_ : 200; }
  const Headers& headers() const { return written_ ? sent_ : pending_; }
  const std::string& body() const { return body_; }
  bool abandoned() const { return abandoned_; }

 private:
  bool headRequest_;
  bool written_ = false;
  bool abandoned_ = false;
  int status_ = 200;
  Headers pending_;
  Headers sent_;
  std::string body_;
};

// A request for handler tests: loopback peer, no TLS.
Request makeRequest(std::string method, std::string target, Headers headers = {}, std::string body = {});

}  // namespace tavrin::http
