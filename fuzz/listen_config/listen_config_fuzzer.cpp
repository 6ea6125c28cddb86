// The two start-up flags: the listen address and the allowed Origin. An accepted listen address
// is a loopback IP literal with a port; an accepted Origin is https (or http on a loopback host),
// and validating the normalised Origin again gives the same text.
#include "common/fuzz_check.h"
#include "gateway/listen_config.h"
#include "gateway/origin_policy.h"

using namespace tavrin;

namespace {

void listenAddress(std::string_view address) {
  if (!gateway::validateLoopbackListener(address)) return;
  auto split = http::splitHostPort(address);
  FUZZ_CHECK(split, "an accepted address splits into host and port");
  FUZZ_CHECK(gateway::isIPLiteral(split->host), "the host is an IP literal");
  FUZZ_CHECK(gateway::isLoopbackHost(split->host), "the host is loopback");
}

void origin(std::string_view text) {
  auto normalised = gateway::validateOrigin(text);
  if (!normalised) return;
  const std::string& value = *normalised;
  FUZZ_CHECK(value.starts_with("https://") || value.starts_with("http://"), "the scheme is http or https");
  for (char c : value) FUZZ_CHECK(c > ' ' && c != 0x7f, "no control character or space in an Origin");
  FUZZ_CHECK(value.find('/', value.find("://") + 3) == std::string::npos, "no path");
  FUZZ_CHECK(value.find_first_of("?#@") == std::string::npos, "no query, fragment or user part");
  if (value.starts_with("http://")) {
    std::string authority = value.substr(7);
    auto split = http::splitHostPort(authority);
    std::string host = split ? split->host : authority;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    FUZZ_CHECK(gateway::isLoopbackHost(host), "plain http only on a loopback host");
  }
  auto again = gateway::validateOrigin(value);
  FUZZ_CHECK(again && *again == value, "the normalised Origin is accepted unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > 1024) return 0;
  auto text = fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    origin(text);
  } else {
    listenAddress(text);
  }
  return 0;
}
