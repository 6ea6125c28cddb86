#include "http/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrin::http {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

ProxySettings settingsFrom(const Variables& variables) {
  return proxySettingsFrom([&](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// "direct", "host:port", or "error" for what proxyFor answers.
std::string choiceText(const core::Result<std::optional<ProxyEndpoint>>& choice) {
  if (!choice) return "error";
  if (!*choice) return "direct";
  return (*choice)->host + ":" + std::to_string((*choice)->port);
}

struct ChoiceCase {
  const char* name;
  Variables variables;
  const char* scheme;
  const char* host;
  const char* expected;
};

TEST(ProxySettingsTest, ChoosesProxyBySchemeAndNoProxy) {
  const Variables both{{"http_proxy", "http://plain.proxy:3128"}, {"https_proxy", "http://tls.proxy:8080"}};
  const ChoiceCase cases[] = {
      {"nothing set", {}, "https", "example.com", "direct"},
      {"https uses https_proxy", both, "https", "example.com", "tls.proxy:8080"},
      {"http uses http_proxy", both, "http", "example.com", "plain.proxy:3128"},
      {"scheme in any case", both, "HTTPS", "example.com", "tls.proxy:8080"},
      {"other schemes go direct", both, "ftp", "example.com", "direct"},
      {"https does not fall back to http_proxy", {{"http_proxy", "http://p:1"}}, "https", "example.com", "direct"},
      {"upper-case name alone", {{"HTTPS_PROXY", "http://upper:1"}}, "https", "example.com", "upper:1"},
      {"lower-case wins", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "https", "a.b", "lower:2"},
      {"empty lower-case counts as unset", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", ""}}, "https", "a.b", "upper:1"},
      {"HTTP_PROXY read too", {{"HTTP_PROXY", "http://upper:1"}}, "http", "example.com", "upper:1"},
      {"default port 80", {{"https_proxy", "http://proxy.lan"}}, "https", "example.com", "proxy.lan:80"},
      {"no scheme means http", {{"https_proxy", "proxy.lan:3128"}}, "https", "example.com", "proxy.lan:3128"},
      {"IPv6 proxy", {{"https_proxy", "http://[fd00::1]:3128/"}}, "https", "example.com", "fd00::1:3128"},
      {"credentials refused", {{"https_proxy", "http://user:secret@proxy:3128"}}, "https", "example.com", "error"},
      {"https proxy refused", {{"https_proxy", "https://proxy:3128"}}, "https", "example.com", "error"},
      {"socks proxy refused", {{"https_proxy", "socks5://proxy:1080"}}, "https", "example.com", "error"},
      {"port out of range", {{"https_proxy", "http://proxy:65536"}}, "https", "example.com", "error"},
      {"port that would wrap", {{"https_proxy", "http://proxy:99999"}}, "https", "example.com", "error"},
      {"port of twenty digits", {{"https_proxy", "http://proxy:99999999999999999999"}}, "https", "example.com", "error"},
      {"port zero", {{"https_proxy", "http://proxy:0"}}, "https", "example.com", "error"},
      {"highest port", {{"https_proxy", "http://proxy:65535"}}, "https", "example.com", "proxy:65535"},
      {"lowest port", {{"https_proxy", "http://proxy:1"}}, "https", "example.com", "proxy:1"},
      {"no host", {{"https_proxy", "http://:3128"}}, "https", "example.com", "error"},
      {"unusable proxy still lets loopback through", {{"https_proxy", "https://proxy"}}, "https", "localhost", "direct"},
      {"localhost direct", both, "https", "localhost", "direct"},
      {"LOCALHOST. direct", both, "http", "LOCALHOST.", "direct"},
      {"127.0.0.0/8 direct", both, "https", "127.5.6.7", "direct"},
      {"::1 direct", both, "https", "[::1]", "direct"},
      {"mapped loopback direct", both, "https", "::ffff:127.0.0.1", "direct"},
      {"a name that starts like localhost goes through", both, "https", "localhost.example.com", "tls.proxy:8080"},
      {"128.0.0.1 goes through", both, "https", "128.0.0.1", "tls.proxy:8080"},
      {"126.255.255.255 goes through", both, "https", "126.255.255.255", "tls.proxy:8080"},
      {"::2 goes through", both, "https", "[::2]", "tls.proxy:8080"},
      {"a name ending in localhost goes through", both, "https", "notlocalhost", "tls.proxy:8080"},
      {"an address-like name goes through", both, "https", "127.0.0.1.example.com", "tls.proxy:8080"},
      {"five numeric parts go through", both, "https", "127.0.0.0.1", "tls.proxy:8080"},
      {"0x80.0.0.1 goes through", both, "https", "0x80.0.0.1", "tls.proxy:8080"},
      {"no_proxy applies", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "https", "example.com", "direct"},
      {"NO_PROXY when no_proxy unset", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https", "example.com", "direct"},
      {"no_proxy wins over NO_PROXY", {{"https_proxy", "http://p:1"}, {"no_proxy", "a.com"}, {"NO_PROXY", "example.com"}},
       "https", "example.com", "p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choiceText(proxyFor(settingsFrom(c.variables), c.scheme, c.host)), c.expected) << c.name;
  }
}

// Loopback never goes through a proxy, however its address or name is written.
TEST(ProxySettingsTest, EveryLoopbackSpellingConnectsDirectly) {
  const Variables both{{"http_proxy", "http://plain.proxy:3128"}, {"https_proxy", "http://tls.proxy:8080"}};
  const char* hosts[] = {
      "127.0.0.1", "127.255.255.254", "127.0.0.0", "127.1", "127.0.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1",
      "0x7F000001", "::1", "[::1]", "0:0:0:0:0:0:0:1", "[0000:0000::0001]", "::ffff:7f00:1", "[::ffff:127.9.9.9]",
      "localhost", "LocalHost", "localhost.", "app.localhost", "App.LOCALHOST.", "a.b.localhost",
  };
  for (const char* host : hosts) {
    for (const char* scheme : {"http", "https"}) {
      EXPECT_EQ(choiceText(proxyFor(settingsFrom(both), scheme, host)), "direct") << scheme << "://" << host;
    }
  }
}

TEST(ProxySettingsTest, ErrorsNameTheVariableButNeverItsValue) {
  auto settings = settingsFrom({{"HTTPS_PROXY", "http://alice:hunter2@proxy:3128"}});
  auto choice = proxyFor(settings, "https", "example.com");
  ASSERT_FALSE(choice);
  EXPECT_TRUE(choice.error().is(core::ErrorKind::invalid));
  EXPECT_NE(choice.error().message().find("HTTPS_PROXY"), std::string::npos) << choice.error().message();
  for (const char* secret : {"alice", "hunter2", "proxy:3128"}) {
    EXPECT_EQ(choice.error().message().find(secret), std::string::npos) << choice.error().message();
  }
}

struct BypassCase {
  const char* noProxy;
  const char* host;
  bool direct;
};

TEST(ProxySettingsTest, NoProxyEntriesMatchHostsDomainsAndAddresses) {
  const BypassCase cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "sub.example.com", true},
      {"example.com", "deep.sub.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "sub.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"sub.example.com", "example.com", false},
      {"EXAMPLE.com.", "Sub.Example.COM", true},
      {"example.com", "example.com.", true},
      {"example.com:8443", "example.com", true},
      {"a.net, example.com ,b.net", "example.com", true},
      {"a.net example.com", "example.com", true},
      {"a.net,,b.net", "example.com", false},
      {"", "example.com", false},
      {"*", "anything.at.all", true},
      {"*", "203.0.113.9", true},
      {"*.example.com", "sub.example.com", true},  // a leading "*." reads as "."
      {"*.example.com", "deep.sub.example.com", true},
      {"*.example.com", "example.com", true},
      {"*.Example.COM.", "SUB.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.com.evil.net", false},
      {"*example.com", "sub.example.com", false},  // any other wildcard is not a pattern
      {"sub.*.com", "sub.example.com", false},
      {"10.1", "10.0.0.1", true},  // the numeric forms the system's lookup accepts
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7:80", "192.0.2.7", true},
      {"2001:db8::1", "[2001:db8::1]", true},
      {"[2001:db8::1]:443", "2001:db8:0::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"203.0.113.5/32", "203.0.113.5", true},
      {"203.0.113.5/32", "203.0.113.4", false},
      {"10.0.0.0/33", "10.0.0.1", false},  // not a network: ignored
      {"10.0.0.0/", "10.0.0.1", false},
      {"2001:db8::/32", "[2001:db8:ffff::1]", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "2001:db8::1", false},
      {"10.0.0.0/8", "ten.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(parseNoProxy(c.noProxy), c.host), c.direct) << "no_proxy=" << c.noProxy << " host=" << c.host;
  }
}

}  // namespace
}  // namespace tavrin::http
