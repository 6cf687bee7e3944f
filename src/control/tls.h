// TLS settings of the control client's connections. Every call into the TLS library
// for them lives in tls.cc.
#pragma once

#include <string>

#include "base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace qmr::control {

// configureClientContext requires TLS 1.2 or later and a verified peer, trusting the
// certificates of `caFile` when it is set and the system's trust roots otherwise
// (SSL_CERT_FILE and SSL_CERT_DIR override where those are looked up).
base::Status configureClientContext(ssl_ctx_st* ctx, const std::string& caFile);

// expectPeer sends `host` as the server name (host names only) and makes the handshake
// fail unless the certificate is valid for that name or IP address.
base::Status expectPeer(ssl_st* ssl, const std::string& host);

}  // namespace qmr::control
