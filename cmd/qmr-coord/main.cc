// qmr-coord: the reference coordination server. It enrols nodes with auth keys and
// proofs of possession, hands out mesh addresses and session tokens, and long-polls
// network maps to every node; state lives in an SQLite database in the data directory.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/log.h"
#include "coord/authkeys.h"
#include "coord/keys.h"
#include "coord/registry.h"
#include "coord/server.h"
#include "coord/sqlite_store.h"
#include "crypto/crypto.h"
#include "sign/sign.h"

namespace {

using namespace qmr;

// Flag targets; the durations are in seconds, and the defaults repeat the ones registered in main.
struct Options {
  std::string listen, data, authkeys_file, signing_key, tls_cert, tls_key, user;
  std::vector<std::string> authkeys, relays;
  bool create_signing_key = false, print_authority_key = false, verbose = false;
  uint64_t poll_timeout = 25, offline_after = 75, proof_window = 300, token_refresh = 43200;
};

// Reads the file in binary mode. A failed open is reported with errno and the path.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "read " + path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys given with -authkey come first, numbered from 1 in error messages; keys from the file
// follow. Any error aborts the whole load, and Build receives the combined list.
base::Result<coord::AuthKeySet> LoadAuthKeys(const Options& o) {
  std::vector<coord::AuthKey> keys;
  for (size_t i = 0; i < o.authkeys.size(); ++i) {
    auto k = coord::ParseAuthKeyLine(o.authkeys[i]);
    if (!k) return base::Fail(base::Error::Wrap("-authkey #" + std::to_string(i + 1), k.error()));
    keys.push_back(std::move(*k));
  }
  if (!o.authkeys_file.empty()) {
    auto content = ReadWholeFile(o.authkeys_file);
    if (!content) return base::Fail(content.error());
    auto file_keys = coord::ParseAuthKeyFile(*content);
    if (!file_keys) return base::Fail(base::Error::Wrap(o.authkeys_file, file_keys.error()));
    for (auto& k : *file_keys) keys.push_back(std::move(k));
  }
  return coord::AuthKeySet::Build(std::move(keys));
}

// Logs the error and returns exit status 1, so main can write `return Fatal(...)`.
int Fatal(const base::Logger& log, std::string_view msg, const base::Error& err) {
  log.Error(msg, {{"err", err}});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  base::FlagSet fs("qmr-coord");
  fs.String("listen", &o.listen, "127.0.0.1:8080", "address to serve the coordination API on (ip:port)");
  fs.String("data", &o.data, "qmr-coord-data", "data directory (server key and database)");
  fs.List("authkey", &o.authkeys, "auth key specification \"KEY [tags=T1,T2] [user=NAME] [single-use] [expires=RFC3339]\" (repeatable)");
  fs.String("authkeys-file", &o.authkeys_file, "", "file of auth key specifications, one per line");
  fs.List("relay", &o.relays, "relay specification sent in every network map (repeatable)");
  fs.String("signing-key", &o.signing_key, "", "file with the key authority's Ed25519 seed (base64); signs node credentials");
  fs.Bool("create-signing-key", &o.create_signing_key, false, "create the -signing-key file when it does not exist");
  fs.Bool("print-authority-key", &o.print_authority_key, false, "print the key authority's public key (for qmrd -verify-key) and exit");
  fs.String("tls-cert", &o.tls_cert, "", "PEM certificate chain; serve HTTPS with -tls-key");
  fs.String("tls-key", &o.tls_key, "", "PEM private key for -tls-cert");
  fs.String("user", &o.user, "mesh", "owning user of nodes whose auth key names none");
  fs.Uint("poll-timeout", &o.poll_timeout, 25, "seconds a poll waits for a change before answering unchanged (1-55)", 55);
  fs.Uint("offline-after", &o.offline_after, 75, "seconds without a poll after which a node counts as offline");
  fs.Uint("proof-window", &o.proof_window, 300, "seconds a proof time may lie before or after the server's clock");
  fs.Uint("token-refresh", &o.token_refresh, 43200, "seconds after which a poll hands out a fresh session token");
  fs.Bool("verbose", &o.verbose, false, "log DEBUG records");
  // Help exits 0; a parse error prints the message and usage and exits 2.
  switch (fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::kHelp:
      std::cerr << fs.Usage();
      return 0;
    case base::FlagSet::Outcome::kError:
      std::cerr << fs.Message() << "\n" << fs.Usage();
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  // The server takes no positional arguments.
  if (!fs.Args().empty()) {
    std::cerr << "unexpected argument " << base::Quote(fs.Args()[0]) << "\n" << fs.Usage();
    return 2;
  }
  // Every log line goes to stderr; -verbose lowers the level to debug.
  base::Logger log([](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); },
                   o.verbose ? base::Level::kDebug : base::Level::kInfo);

  std::optional<crypto::Ed25519KeyPair> signer;
  if (!o.signing_key.empty()) {
    auto kp = coord::LoadSigningKey(o.signing_key, o.create_signing_key);
    if (!kp) return Fatal(log, "load signing key failed", kp.error());
    signer = *kp;
  }
  // Handled before the timing checks and before touching the data directory, so this mode needs
  // only -signing-key.
  if (o.print_authority_key) {
    if (!signer) {
      log.Error("-print-authority-key needs -signing-key");
      return 1;
    }
    std::cout << base::Base64Encode(signer->pub) << "\n";
    return 0;
  }
  // A node parked in a poll for the whole timeout sends no new poll meanwhile, so offline_after
  // must exceed poll_timeout or such a node could count as offline. The defaults, 25 and 75, pass.
  if (o.poll_timeout == 0 || o.offline_after <= o.poll_timeout) {
    log.Error("-poll-timeout must be at least 1 and -offline-after longer than it",
              {{"poll_timeout", static_cast<unsigned long long>(o.poll_timeout)},
               {"offline_after", static_cast<unsigned long long>(o.offline_after)}});
    return 1;
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code ec;
  std::filesystem::create_directories(o.data, ec);
  // Mode 0700 limits the directory holding the server key and database to its owner. The error
  // code comes from ec when creating failed, otherwise from errno after chmod.
  if (ec || ::chmod(o.data.c_str(), 0700) != 0) {
    return Fatal(log, "data directory unusable", base::Error::FromErrno(ec ? ec.value() : errno, o.data));
  }
  // The server key lives in the data directory and is created there on first start.
  auto coord_key = coord::LoadOrCreateCoordKey(o.data);
  if (!coord_key) return Fatal(log, "load server key failed", coord_key.error());
  auto keys = LoadAuthKeys(o);
  if (!keys) return Fatal(log, "load auth keys failed", keys.error());
  // An empty key set is allowed, only warned about.
  if (keys->size() == 0) log.Warn("no auth keys configured; only nodes holding a session token can register");
  auto store = coord::SqliteStore::Open(o.data + "/coord.db");
  if (!store) return Fatal(log, "open store failed", store.error());

  coord::RegistryOptions ro;
  ro.coord_private = *coord_key;
  ro.auth_keys = std::move(*keys);
  ro.relays = o.relays;
  if (signer) {
    // The lambda captures the private key by value, so it does not refer to `signer`. It signs the
    // canonical form of each node.
    ro.sign = [priv = signer->priv](const types::Node& n) {
      auto sig = crypto::Ed25519Sign(priv, sign::canonical(n));
      return types::Bytes(sig.begin(), sig.end());
    };
  }
  ro.proof_window = std::chrono::seconds(o.proof_window);
  ro.offline_after = std::chrono::seconds(o.offline_after);
  ro.token_refresh = std::chrono::seconds(o.token_refresh);
  ro.default_user = o.user;
  ro.log = log;
  // The registry loads its state from the store, using the current time.
  auto registry = coord::Registry::Open(std::move(ro), **store, base::Time::Now());
  if (!registry) return Fatal(log, "load state failed", registry.error());

  coord::ServerOptions so;
  so.listen = o.listen;
  so.tls_cert = o.tls_cert;
  so.tls_key = o.tls_key;
  so.poll_timeout = std::chrono::seconds(o.poll_timeout);
  // Sweeps run at a fifth of offline_after, with a floor of one second; for example, 75 gives 15
  // s, and 3 gives 0, raised to 1 s.
  so.sweep_interval = std::chrono::seconds(std::max<uint64_t>(1, o.offline_after / 5));
  so.log = log;
  auto server = coord::Server::Start(so, **registry);
  if (!server) return Fatal(log, "listen failed", server.error());
  log.Info("qmr-coord listening",
           {{"addr", (*server)->LocalAddress().String()}, {"tls", !o.tls_cert.empty()},
            {"nodes", static_cast<unsigned long long>((*registry)->NodeCount())},
            {"version", static_cast<unsigned long long>((*registry)->Version())},
            {"pubkey", (*registry)->CoordPublicKey().String()}, {"signing", signer.has_value()}});

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; because both were blocked before any thread started,
  // only this call receives them.
  sigwait(&stop_signals, &sig);
  log.Info("stopping", {{"signal", sig}});
  (*server)->Shutdown();
  log.Info("qmr-coord stopped");
  return 0;
}
