/*
 * Wraps Boost.URL. ParseURL copies the parsed parts into the plain URL record, decoding all of
 * them except the query. The query helpers read and write form-encoded values in which "+" stands
 * for a space.
 */
#include "base/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/strings.h"

namespace qmr::base {

std::string URL::HostPort() const {
  std::string p = port;
  if (p.empty()) p = scheme == "https" ? "443" : "80";
  // A colon can only occur in an IPv6 address, which needs brackets before the port is added. Any
  // scheme other than https falls back to 80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

Result<URL> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Fail("parse " + Quote(text) + ": " + r.error().message(), ErrorKind::kInvalid);
  const boost::urls::url_view& u = *r;
  URL out;
  out.scheme = ToLower(u.scheme());
  out.user = u.user();
  out.password = u.password();
  std::string host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = u.encoded_host_address();
    // The encoded form of an IPv6 host keeps its brackets, so they are stripped here and stored
    // bare.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  out.host = host;
  out.port = u.port();
  out.path = u.path();
  out.query = u.encoded_query();
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  auto encoded = boost::urls::parse_query(query);
  if (!encoded) return std::nullopt;
  // The (view, options) constructor is not exported by the 1.81 library; the query was
  // validated above, so constructing from the text cannot throw.
  boost::urls::params_view params(boost::core::string_view(query.data(), query.size()),
                                  boost::urls::encoding_opts(true));
  for (auto p : params) {
    // A key with no "=" gives an empty string rather than nothing, so its presence is still
    // reported.
    if (p.key == name) return p.has_value ? p.value : std::string();
  }
  return std::nullopt;
}

std::string QueryEscape(std::string_view value) {
  // Form encoding: a space becomes "+", so a literal "+" is escaped.
  return boost::urls::encode(value, boost::urls::unreserved_chars, boost::urls::encoding_opts(true));
}

}  // namespace qmr::base
