// Proxy selection from the environment: HTTPS_PROXY for https URLs (tunnelled with
// CONNECT), HTTP_PROXY for http URLs (absolute-form requests), NO_PROXY for exceptions;
// each in upper or lower case, the upper-case name first. Loopback destinations never
// go through a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::control {

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxySettings FromEnvironment();
};

struct ProxyTarget {
  std::string host;
  std::string port;
  // authorization is the "Basic ..." credential from the proxy URL's user information,
  // or empty. It is a secret: never logged, never part of an error text.
  std::string authorization;
};

// ProxyFor gives the proxy to use for a request to `host`:`port` over `scheme`, nothing
// for a direct connection, or an error for a proxy setting that cannot be used.
base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxySettings& settings, std::string_view scheme,
                                                  std::string_view host, std::string_view port);

}  // namespace qmr::control
