/*
 * Prepares OpenSSL client contexts and connections for the control client. configureClientContext
 * sets the protocol floor, peer verification and trust roots on a context. expectPeer binds each
 * connection to the expected host name or address. Failures come back as Status values whose text
 * carries the library's oldest queued error.
 */
#include "control/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "netaddr/addr.h"

namespace qmr::control {
namespace {

// Where Debian, Fedora and most other systems keep their bundle of trusted roots.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

base::Error libraryError(std::string_view what) {
  char buf[256] = {};
  // Takes the oldest queued error and clears the thread's whole queue, so a later failure does not
  // report stale entries.
  const uint32_t code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error("coord tls: " + std::string(what));
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error("coord tls: " + std::string(what) + ": " + buf);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

base::Status loadSystemRoots(SSL_CTX* ctx) {
  std::string file;
  // An SSL_CERT_FILE or SSL_CERT_DIR naming a missing path is silently replaced by the built-in
  // locations.
  if (const char* v = std::getenv("SSL_CERT_FILE"); v != nullptr && exists(v)) {
    file = v;
  } else {
    for (const char* candidate : kSystemBundles) {
      if (exists(candidate)) {
        file = candidate;
        break;
      }
    }
  }
  std::string dir;
  if (const char* v = std::getenv("SSL_CERT_DIR"); v != nullptr && exists(v)) {
    dir = v;
  } else if (exists(kSystemCertDir)) {
    dir = kSystemCertDir;
  }
  // A bundle file or a certificate directory alone is enough; the absent one is passed as null.
  if (file.empty() && dir.empty()) return base::Fail("coord tls: no system trust roots found");
  if (SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(), dir.empty() ? nullptr : dir.c_str()) !=
      1) {
    return base::Fail(libraryError("load system trust roots"));
  }
  return base::Ok();
}

}  // namespace

base::Status configureClientContext(SSL_CTX* ctx, const std::string& caFile) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return base::Fail(libraryError("set minimum version"));
  // With SSL_VERIFY_PEER and no callback, a certificate that fails verification aborts the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A set caFile replaces the system roots entirely; they are not loaded as well.
  if (caFile.empty()) return loadSystemRoots(ctx);
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return base::Fail(libraryError("load CA file " + caFile));
  }
  return base::Ok();
}

base::Status expectPeer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // IP literals get an address check and no server name, since SNI carries host names only. Both
  // checks act on the handshake, so this must run before connecting.
  if (netaddr::ParseAddr(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return base::Fail(libraryError("expect address"));
    return base::Ok();
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return base::Fail(libraryError("set server name"));
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return base::Fail(libraryError("expect host name"));
  }
  return base::Ok();
}

}  // namespace qmr::control
