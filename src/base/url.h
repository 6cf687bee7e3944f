// URL parsing for the few places that take URLs from users or requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::base {

struct URL {
  std::string scheme;    // lower case, e.g. "https"
  std::string user;      // decoded user information, empty when not given
  std::string password;
  std::string host;      // host name or address without brackets
  std::string port;      // empty when not given
  std::string path;      // decoded path, e.g. "/v1/poll"
  std::string query;     // encoded query without "?"
  // HostPort gives "host:port" with IPv6 hosts in brackets; the port falls back to the
  // scheme's default (80 for http, 443 for https).
  std::string HostPort() const;
};

// ParseURL parses an absolute or relative URL reference.
Result<URL> ParseURL(std::string_view text);

// QueryValue gives the decoded value of the first occurrence of `name` in an encoded
// query string, or nothing when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// QueryEscape encodes a value for use in a query string: unreserved characters stay,
// a space becomes "+", everything else %XX.
std::string QueryEscape(std::string_view value);

}  // namespace qmr::base
