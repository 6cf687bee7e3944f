#include "control/test_server.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/bio.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace qmr::control::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string bioString(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t len = 0;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Listener accepts loopback connections and serves each on its own thread; stopping
// shuts every socket so that blocked reads return.
class Listener {
 public:
  using Serve = std::function<void(tcp::socket&, int connNo)>;

  explicit Listener(Serve serve) : serve_(std::move(serve)), acceptor_(ioc_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~Listener() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    for (auto& t : threads_) t.join();
  }

  int port() const { return port_; }
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // Sleep waits for `d` or until the listener stops; false when it stopped.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }
  void ShutdownAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Track registers another socket (a proxy's upstream) to shut on stop.
  void Track(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  void acceptLoop() {
    int n = 0;
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (stopping()) return;
      if (ec) continue;
      const int connNo = ++n;
      Track(sock->native_handle());
      threads_.emplace_back([this, sock, connNo] {
        serve_(*sock, connNo);
        Untrack(sock->native_handle());
        boost::system::error_code ignored;
        sock->close(ignored);
      });
    }
  }

  Serve serve_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

Recorded record(const http::request<http::string_body>& req, int connNo) {
  Recorded r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  r.body = req.body();
  r.connection = connNo;
  return r;
}

}  // namespace

SelfSigned MakeSelfSigned(const std::string& dnsName) {
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (ec == nullptr || EC_KEY_generate_key(ec) != 1 || EVP_PKEY_assign_EC_KEY(pkey.get(), ec) != 1) {
    throw std::runtime_error("generate key");
  }
  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(dnsName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  bssl::UniquePtr<GENERAL_NAMES> names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  ASN1_STRING_set(text, dnsName.data(), static_cast<int>(dnsName.size()));
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  sk_GENERAL_NAME_push(names.get(), dns);
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    throw std::runtime_error("add SAN");
  }
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");

  SelfSigned out;
  bssl::UniquePtr<BIO> certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  out.certPEM = bioString(certBio.get());
  bssl::UniquePtr<BIO> keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyBio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPEM = bioString(keyBio.get());
  return out;
}

struct TestServer::Impl {
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::vector<Recorded> requests;
  std::unique_ptr<Listener> listener;

  template <class Stream>
  void serveHTTP(Stream& stream, int connNo) {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      http::read(stream, buf, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      Recorded r = record(req, connNo);
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      Reply reply = handler(r);
      if (reply.delay.count() > 0 && !listener->Sleep(reply.delay)) return;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive() && !reply.close);
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

TestServer::TestServer(Handler handler, const SelfSigned* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certPEM));
    impl_->tls->use_private_key(asio::buffer(tls->keyPEM), asio::ssl::context::pem);
  }
  impl_->listener = std::make_unique<Listener>([this](tcp::socket& sock, int connNo) {
    ++connections_;
    if (!impl_->tls) {
      impl_->serveHTTP(sock, connNo);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(sock, *impl_->tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) impl_->serveHTTP(stream, connNo);
  });
  port_ = impl_->listener->port();
}

TestServer::~TestServer() { impl_->listener.reset(); }

std::string TestServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Recorded> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void TestServer::CloseIdle() { impl_->listener->ShutdownAll(); }

struct TestProxy::Impl {
  int upstreamPort = 0;
  mutable std::mutex mu;
  std::vector<Recorded> requests;
  std::unique_ptr<Listener> listener;

  void serve(tcp::socket& client, int connNo) {
    beast::flat_buffer buf;
    tcp::socket upstream(listener->ioc());
    boost::system::error_code ec;
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(upstreamPort)), ec);
    if (ec) return;
    listener->Track(upstream.native_handle());
    struct Untrack {
      Listener& l;
      int fd;
      ~Untrack() { l.Untrack(fd); }
    } untrack{*listener, upstream.native_handle()};

    for (;;) {
      http::request<http::string_body> req;
      http::read(client, buf, req, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu);
        requests.push_back(record(req, connNo));
      }
      if (req.method() == http::verb::connect) {
        asio::write(client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
        if (ec) return;
        if (buf.size() > 0) asio::write(upstream, buf.data(), ec);
        tunnel(client, upstream);
        return;
      }
      // Absolute form to origin form: drop "scheme://authority".
      std::string target(req.target());
      if (auto scheme = target.find("://"); scheme != std::string::npos) {
        auto path = target.find('/', scheme + 3);
        target = path == std::string::npos ? "/" : target.substr(path);
      }
      req.target(target);
      req.erase(http::field::proxy_authorization);
      http::write(upstream, req, ec);
      if (ec) return;
      beast::flat_buffer upBuf;
      http::response_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      http::read(upstream, upBuf, parser, ec);
      if (ec) return;
      http::write(client, parser.get(), ec);
      if (ec || !parser.get().keep_alive()) return;
    }
  }

  static void tunnel(tcp::socket& a, tcp::socket& b) {
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      std::array<char, 16384> chunk{};
      for (;;) {
        boost::system::error_code ec;
        const size_t n = from.read_some(asio::buffer(chunk), ec);
        if (ec || asio::write(to, asio::buffer(chunk.data(), n), ec) != n) break;
      }
      ::shutdown(from.native_handle(), SHUT_RDWR);
      ::shutdown(to.native_handle(), SHUT_RDWR);
    };
    std::thread back([&] { pump(b, a); });
    pump(a, b);
    back.join();
  }
};

TestProxy::TestProxy(int upstreamPort) : impl_(std::make_unique<Impl>()) {
  impl_->upstreamPort = upstreamPort;
  impl_->listener = std::make_unique<Listener>([this](tcp::socket& sock, int connNo) { impl_->serve(sock, connNo); });
  port_ = impl_->listener->port();
}

TestProxy::~TestProxy() { impl_->listener.reset(); }

std::vector<Recorded> TestProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace qmr::control::testing
