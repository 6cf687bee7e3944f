/*
 * Implements the coordination client on top of HTTPClient. Each call builds a typed record, sends
 * it as JSON through post (or a GET for the key) and decodes the answer. The mutex guards only the
 * token, the keys and the cached server key. It is taken briefly around reads and writes, never
 * across an exchange, so a long poll does not block Register or token reads on other threads.
 */
#include "control/client.h"

#include "base/encoding.h"
#include "base/time.h"
#include "pop/pop.h"

namespace qmr::control {
namespace {

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string APIError::Text() const {
  return "coord error " + Code + " (" + std::to_string(Status) + "): " + Message;
}

Client::Client(std::string_view coordURL, std::string authKey, HTTPOptions options)
    : baseURL_(trimTrailingSlashes(coordURL)),
      authKey_(std::move(authKey)),
      hc_(std::make_unique<HTTPClient>(std::move(options))) {}

Client::~Client() = default;

void Client::SetNodeKey(const types::Key& priv) {
  std::lock_guard lock(mu_);
  nodePriv_ = priv;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

base::Result<types::Key> Client::coordKey(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The server key is fetched once and then served from the cache. Failures are not cached, so
    // the next call tries again.
    if (havePub_) return coordPub_;
  }
  auto resp = hc_->Do(ctx, HTTPRequest{.method = "GET", .url = baseURL_ + "/v1/coordkey", .contentType = {}, .body = {}});
  if (!resp) return base::Fail(resp.error());
  if (!isSuccess(resp->status)) return base::Fail("coord /v1/coordkey: status " + std::to_string(resp->status));

  types::CoordKeyResponse ck;
  if (auto st = types::FromJSON(resp->body, &ck); !st) return base::Fail(st.error());
  auto raw = base::Base64Decode(ck.PublicKey);
  // The key must decode to exactly 32 bytes. Anything else, including invalid base64, fails
  // without touching the cache.
  if (!raw || raw->size() != 32) return base::Fail("bad coord key");
  std::array<uint8_t, 32> bytes{};
  std::copy(raw->begin(), raw->end(), bytes.begin());

  // Two first calls racing here can both fetch; the lock makes the last store win.
  std::lock_guard lock(mu_);
  coordPub_ = types::Key(bytes);
  havePub_ = true;
  return coordPub_;
}

base::Result<types::RegisterResponse> Client::Register(const base::Context& ctx, types::RegisterRequest request) {
  request.AuthKey = authKey_;
  request.SessionToken = Token();

  auto coordPub = coordKey(ctx);
  if (!coordPub) return base::Wrapf("fetch coord key", coordPub.error());

  types::Key priv;
  {
    std::lock_guard lock(mu_);
    // Uses whatever key SetNodeKey last stored.
    priv = nodePriv_;
  }
  // The proof binds the time, the role, the routes and the public half of the node key, so those
  // fields are final from this point on.
  request.ProofTime = base::Time::Now().Unix();
  const pop::Bytes context = pop::Context(request.ProofTime, request.Role, request.AdvertiseRoutes, priv.PublicKey());
  auto proof = pop::Prove(context, priv, *coordPub);
  if (!proof) return base::Fail(proof.error());
  request.Proof.assign(proof->begin(), proof->end());

  auto body = post(ctx, "/v1/register", types::ToJSON(request));
  if (!body) return base::Fail(body.error());
  types::RegisterResponse resp;
  if (auto st = types::FromJSON(*body, &resp); !st) return base::Fail(st.error());
  // An empty token in the answer keeps the current one for later calls.
  if (!resp.SessionToken.empty()) SetToken(resp.SessionToken);
  return resp;
}

base::Result<types::PollResponse> Client::Poll(const base::Context& ctx, std::string_view nodeID,
                                               uint64_t knownVersion, std::vector<std::string> endpoints,
                                               std::vector<std::string> discoEndpoints) {
  types::PollRequest request{
      .NodeID = std::string(nodeID),
      .AuthKey = authKey_,
      .KnownVersion = knownVersion,
      .Endpoints = std::move(endpoints),
      .DiscoEndpoints = std::move(discoEndpoints),
      .SessionToken = Token(),
  };
  auto body = post(ctx, "/v1/poll", types::ToJSON(request));
  if (!body) return base::Fail(body.error());
  types::PollResponse resp;
  if (auto st = types::FromJSON(*body, &resp); !st) return base::Fail(st.error());
  if (!resp.SessionToken.empty()) SetToken(resp.SessionToken);
  return resp;
}

// post sends a JSON record and gives the body of a 2xx answer. Other answers become an
// APIError when their body is an error record with a code, else "coord <path>: status N".
base::Result<std::string> Client::post(const base::Context& ctx, std::string_view path, std::string body) {
  auto resp = hc_->Do(ctx, HTTPRequest{.method = "POST",
                                       .url = baseURL_ + std::string(path),
                                       .contentType = "application/json",
                                       .body = std::move(body)});
  if (!resp) return base::Fail(resp.error());
  if (isSuccess(resp->status)) return std::move(resp->body);

  types::ErrorResponse er;
  // A body that does not decode, or that has no code, falls through to the plain status message.
  if (types::FromJSON(resp->body, &er) && !er.Code.empty()) {
    APIError api{.Status = resp->status, .Code = std::move(er.Code), .Message = std::move(er.Message)};
    // The APIError travels as error detail, so callers can branch on its code and status.
    return base::Fail(base::Error(api.Text()).WithDetail(std::move(api)));
  }
  return base::Fail("coord " + std::string(path) + ": status " + std::to_string(resp->status));
}

}  // namespace qmr::control
