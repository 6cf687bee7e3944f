#include "control/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qmr::control {
namespace {

TEST(ProxyForTest, ChoosesByScheme) {
  const ProxySettings s{.httpProxy = "http://hp:3128", .httpsProxy = "sp:8080", .noProxy = ""};
  auto http = ProxyFor(s, "http", "coord.example", "80");
  ASSERT_TRUE(http && *http);
  EXPECT_EQ((*http)->host, "hp");
  EXPECT_EQ((*http)->port, "3128");
  auto https = ProxyFor(s, "https", "coord.example", "443");
  ASSERT_TRUE(https && *https);
  EXPECT_EQ((*https)->host, "sp");
  EXPECT_EQ((*https)->port, "8080");
  EXPECT_TRUE((*https)->authorization.empty());

  auto none = ProxyFor(ProxySettings{.httpProxy = "http://hp:3128"}, "https", "coord.example", "443");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto defaultPort = ProxyFor(ProxySettings{.httpsProxy = "http://[fd00::1]"}, "https", "coord.example", "443");
  ASSERT_TRUE(defaultPort && *defaultPort);
  EXPECT_EQ((*defaultPort)->host, "fd00::1");
  EXPECT_EQ((*defaultPort)->port, "80");
}

TEST(ProxyForTest, BypassRules) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool proxied;
  };
  const Case cases[] = {
      {"", "coord.example", "443", true},
      {"*", "coord.example", "443", false},
      {"example", "coord.example", "443", false},
      {"coord.example", "coord.example", "443", false},
      {"coord.example", "a.coord.example", "443", false},
      {"coord.example", "xcoord.example", "443", true},
      {".coord.example", "coord.example", "443", true},
      {".coord.example", "a.coord.example", "443", false},
      {"*.coord.example", "a.coord.example", "443", false},
      {"  other.test , COORD.example ", "Coord.Example", "443", false},
      {"coord.example:8443", "coord.example", "443", true},
      {"coord.example:8443", "coord.example", "8443", false},
      {"10.0.0.0/8", "10.1.2.3", "443", false},
      {"10.0.0.0/8", "11.1.2.3", "443", true},
      {"192.0.2.7", "192.0.2.7", "443", false},
      {"[fd00::7]:443", "fd00::7", "443", false},
      {"fd00::/8", "fd00::7", "443", false},
      // Loopback never goes through a proxy.
      {"", "127.0.0.1", "443", false},
      {"", "::1", "443", false},
      {"", "localhost", "443", false},
      {"", "api.localhost", "443", false},
  };
  for (const auto& c : cases) {
    const ProxySettings s{.httpProxy = {}, .httpsProxy = "http://proxy.test:3128", .noProxy = c.noProxy};
    auto r = ProxyFor(s, "https", c.host, c.port);
    ASSERT_TRUE(r) << c.noProxy << " " << c.host;
    EXPECT_EQ(r->has_value(), c.proxied) << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyForTest, CredentialsBecomeBasicAuthorization) {
  auto r = ProxyFor(ProxySettings{.httpsProxy = "http://us%40er:p%3Ass@proxy.test:3128"}, "https", "c.example", "443");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
}

TEST(ProxyForTest, UnusableSettingsAreErrorsWithoutTheSetting) {
  for (const char* bad : {"https://u:topsecret@proxy.test", "socks5://u:topsecret@proxy.test:1080", "http://u:topsecret@"}) {
    auto r = ProxyFor(ProxySettings{.httpsProxy = bad}, "https", "c.example", "443");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("proxy: ")) << r.error().text();
    EXPECT_EQ(r.error().text().find("topsecret"), std::string::npos) << r.error().text();
  }
}

TEST(ProxySettingsTest, EnvironmentInEitherCaseUpperFirst) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  ::setenv("http_proxy", "lower-http:1", 1);
  ::setenv("HTTPS_PROXY", "upper-https:2", 1);
  ::setenv("https_proxy", "lower-https:3", 1);
  ::setenv("no_proxy", "internal.test", 1);
  const auto s = ProxySettings::FromEnvironment();
  EXPECT_EQ(s.httpProxy, "lower-http:1");
  EXPECT_EQ(s.httpsProxy, "upper-https:2");
  EXPECT_EQ(s.noProxy, "internal.test");
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) ::unsetenv(name);
}

}  // namespace
}  // namespace qmr::control
