/*
 * Records a handler's response in memory, where the first writeHeader call fixes status and
 * headers, and builds requests to feed to handlers.
 */
#include "http/recorder.h"

namespace tavrin::http {

void ResponseRecorder::writeHeader(int status) {
  if (written_) return;
  written_ = true;
  status_ = status;
  // A copy, so later changes through header() no longer show in headers().
  sent_ = pending_;
}

bool ResponseRecorder::write(std::string_view bytes) {
  writeHeader(200);
  if (abandoned_) return false;
  if (!headRequest_) body_.append(bytes);
  return true;
}

Request makeRequest(std::string method, std::string target, Headers headers, std::string body) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  if (auto parsed = parseTarget(request.target)) {
    request.path = parsed->path;
    request.rawQuery = parsed->rawQuery;
  }
  request.host = headers.has("Host") ? headers.get("Host") : "127.0.0.1:8878";
  request.headers = std::move(headers);
  // The size must be taken before body is moved into its reader below.
  request.contentLength = body.size();
  request.peerAddress = "127.0.0.1:50000";
  request.localAddress = "127.0.0.1:8878";
  request.body = std::make_shared<StringBodyReader>(std::move(body));
  return request;
}

}  // namespace tavrin::http
