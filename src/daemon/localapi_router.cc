// The route table of the local API. Every route is a method and a path; "GET /" catches
// every path no other GET route matches, and each GET route also answers HEAD.
#include "base/json_writer.h"
#include "base/url.h"
#include "daemon/gui.h"
#include "daemon/localapi.h"

namespace qmr::daemon {
namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kJSONType = "application/json";

constexpr std::string_view kExitUsePath = "/localapi/exit/use";
constexpr std::string_view kExitClearPath = "/localapi/exit/clear";

// failure answers with the message and one newline as plain text.
LocalResponse failure(int status, std::string_view message) {
  LocalResponse r;
  r.status = status;
  r.contentType = kTextType;
  r.body = std::string(message) + "\n";
  return r;
}

LocalResponse ok(std::string_view type, std::string body) {
  LocalResponse r;
  r.contentType = type;
  r.body = std::move(body);
  return r;
}

LocalResponse noContent() {
  LocalResponse r;
  r.status = 204;
  return r;
}

// An absent parameter becomes the empty string, so the backend, not the router, decides what an
// empty name means.
std::string queryParam(const base::URL& url, std::string_view name) {
  return base::QueryValue(url.query, name).value_or("");
}

LocalResponse handleStatus(const LocalBackend& d) { return ok(kJSONType, ToJSON(d.Status()) + "\n"); }

LocalResponse handleExitUse(LocalBackend& d, const base::URL& url) {
  // Any refusal from SetExit is answered as the client's error (400), whereas a ClearExit failure
  // is a server error (500).
  if (auto s = d.SetExit(queryParam(url, "name")); !s) return failure(400, s.error().text());
  return noContent();
}

LocalResponse handleExitClear(LocalBackend& d) {
  if (auto s = d.ClearExit(); !s) return failure(500, s.error().text());
  return noContent();
}

LocalResponse handleResolve(const LocalBackend& d, const base::URL& url) {
  auto addr = d.Resolve(queryParam(url, "name"));
  if (!addr) return failure(404, "NXDOMAIN");
  base::json::Writer w;
  // The body is an object with the single key "ip" holding the address in its string form,
  // followed by a newline.
  w.BeginObject().Key("ip").String(addr->String()).EndObject();
  return ok(kJSONType, w.Take() + "\n");
}

LocalResponse route(LocalBackend& d, const LocalRequest& req) {
  auto url = base::ParseURL(req.target);
  if (!url) return failure(400, "400 Bad Request");
  const std::string& path = url->path;
  const bool isPostRoute = path == kExitUsePath || path == kExitClearPath;

  // POST routes are matched before the method check. Any method other than POST, GET or HEAD gets
  // 405 with an Allow header: PUT on the exit-use path lists GET, HEAD, POST, while POST on the
  // status path lists GET, HEAD.
  if (req.method == "POST" && path == kExitUsePath) return handleExitUse(d, *url);
  if (req.method == "POST" && path == kExitClearPath) return handleExitClear(d);
  // HEAD reaches the same handlers as GET; the server drops the body when it writes the response.
  if (req.method != "GET" && req.method != "HEAD") {
    LocalResponse r = failure(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", isPostRoute ? "GET, HEAD, POST" : "GET, HEAD");
    return r;
  }
  if (path == "/localapi/status") return handleStatus(d);
  if (path == "/localapi/resolve") return handleResolve(d, *url);
  if (path == "/privacy") return ok(kHTMLType, std::string(privacyPage()));
  if (path == "/" || path == "/gui") return ok(kHTMLType, std::string(statusPage()));
  // Every other path, including a GET on either exit path, ends here.
  return failure(404, "404 page not found");
}

}  // namespace

LocalHandler LocalAPI::buildMux() const {
  // The lambda holds its own copy of the shared backend pointer, so the router keeps the backend
  // alive even after the LocalAPI is gone.
  return [d = d_](const LocalRequest& req) { return route(*d, req); };
}

}  // namespace qmr::daemon
