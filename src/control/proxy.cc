/*
 * Decides per request whether the control client connects directly or through an HTTP proxy.
 * FromEnvironment snapshots the three variables. ProxyFor picks the setting for the scheme and
 * returns nothing for loopback or NO_PROXY hosts. Only then does it parse the setting into host,
 * port and a Basic credential. Hosts and NO_PROXY entries are compared in lower case.
 */
#include "control/proxy.h"

#include <cstdlib>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "netaddr/addr.h"

namespace qmr::control {
namespace {

std::string env(const char* upper, const char* lower) {
  // An upper-case variable that is set but empty falls through to the lower-case one.
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

bool isLoopback(std::string_view host) {
  const std::string h = base::ToLower(host);
  if (h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  auto ip = netaddr::ParseAddr(h);
  // Unmap lets an IPv4-mapped IPv6 loopback literal count as loopback too.
  return ip && ip->Unmap().IsLoopback();
}

// matchesEntry applies one NO_PROXY entry: "*", an IP address, a CIDR prefix, or a
// domain that also covers its subdomains ("example.com"), or only them (".example.com"
// and "*.example.com"); any entry may end in ":port" to cover that port only.
bool matchesEntry(std::string entry, std::string_view host, std::string_view port) {
  if (entry == "*") return true;
  if (auto prefix = netaddr::ParsePrefix(entry)) {
    auto ip = netaddr::ParseAddr(host);
    return ip && prefix->Contains(ip->Unmap());
  }
  // With a port, as in "example.com:8443", the entry covers example.com only when the request's
  // port is "8443"; a bracketed IPv6 entry without a port just loses its brackets.
  if (auto split = netaddr::SplitHostPort(entry); split && !split->second.empty()) {
    if (split->second != port) return false;
    entry = split->first;
  } else if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (auto ip = netaddr::ParseAddr(entry)) {
    auto hostIP = netaddr::ParseAddr(host);
    return hostIP && hostIP->Unmap() == ip->Unmap();
  }
  // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
  // itself; a bare "example.com" matches both.
  if (base::HasPrefix(entry, "*.")) entry.erase(0, 1);
  if (base::HasPrefix(entry, ".")) return base::HasSuffix(host, entry);
  return host == entry || base::HasSuffix(host, "." + entry);
}

bool bypassed(std::string_view noProxy, std::string_view host, std::string_view port) {
  // Entries are trimmed and lowercased, and empty ones from stray commas are skipped.
  for (const auto& raw : base::Split(noProxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(raw));
    if (!entry.empty() && matchesEntry(std::move(entry), host, port)) return true;
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{
      .httpProxy = env("HTTP_PROXY", "http_proxy"),
      .httpsProxy = env("HTTPS_PROXY", "https_proxy"),
      .noProxy = env("NO_PROXY", "no_proxy"),
  };
}

base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxySettings& settings, std::string_view scheme,
                                                  std::string_view host, std::string_view port) {
  // Any scheme other than https uses the HTTP_PROXY setting.
  const std::string& configured = scheme == "https" ? settings.httpsProxy : settings.httpProxy;
  const std::string_view text = base::TrimSpace(configured);
  if (text.empty()) return std::nullopt;
  const std::string lowerHost = base::ToLower(host);
  // Bypass is decided before the setting is parsed, so a malformed setting causes no error for
  // loopback or NO_PROXY hosts.
  if (isLoopback(lowerHost) || bypassed(settings.noProxy, lowerHost, port)) return std::nullopt;

  // A proxy given as "host:port" means plain HTTP to the proxy. The setting may carry
  // credentials, so errors describe it without repeating it.
  std::string withScheme(text);
  if (withScheme.find("://") == std::string::npos) withScheme = "http://" + withScheme;
  auto url = base::ParseURL(withScheme);
  if (!url || url->host.empty()) return base::Fail("proxy: invalid setting", base::ErrorKind::kInvalid);
  if (url->scheme != "http") {
    return base::Fail("proxy: unsupported scheme " + base::Quote(url->scheme), base::ErrorKind::kInvalid);
  }
  ProxyTarget target{.host = url->host, .port = url->port.empty() ? "80" : url->port, .authorization = {}};
  if (!url->user.empty() || !url->password.empty()) {
    target.authorization = "Basic " + base::Base64Encode(url->user + ":" + url->password);
  }
  return target;
}

}  // namespace qmr::control
