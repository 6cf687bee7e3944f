/*
 * Loads the server's X25519 private key and the optional Ed25519 signing seed from base64 text
 * files. Each is created when its file is absent and creation is allowed. Both paths go through
 * ReadSecretFile and Decode32, so a file's trimmed text must decode to exactly 32 bytes.
 */
#include "coord/keys.h"

#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace qmr::coord {

namespace {

// ReadSecretFile gives the trimmed content, or an error of kind kNotFound.
base::Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only ENOENT is reported as not found; callers create a key in that case alone, never when a
    // file exists but cannot be read.
    if (errno == ENOENT) return base::Fail(base::Error::FromErrno(ENOENT, path));
    return base::Fail(base::Error::FromErrno(errno, "read " + path));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // Trimming drops the newline that the create paths append.
  return std::string(base::TrimSpace(ss.str()));
}

base::Result<crypto::Key32> Decode32(const std::string& text, const std::string& path) {
  auto raw = base::Base64Decode(text);
  // The message names the path but never the file's content.
  if (!raw || raw->size() != 32) return base::Fail(path + ": want 32 bytes of standard base64");
  crypto::Key32 k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

}  // namespace

base::Result<types::Key> LoadOrCreateCoordKey(const std::string& dir) {
  std::string path = dir + "/" + kCoordKeyFile;
  auto text = ReadSecretFile(path);
  if (text) {
    auto k = Decode32(*text, path);
    if (!k) return base::Fail(k.error());
    return types::Key(*k);
  }
  // Any other read error, such as a permission failure, is passed on instead of replacing an
  // existing key.
  if (!text.error().Is(base::ErrorKind::kNotFound)) return base::Fail(text.error());
  auto k = types::GenerateKey();
  if (!k) return base::Fail(k.error());
  if (auto s = atomicfile::WriteFile(path, k->String() + "\n"); !s) return base::Wrapf("write " + path, s.error());
  return *k;
}

base::Result<crypto::Ed25519KeyPair> LoadSigningKey(const std::string& path, bool create) {
  auto text = ReadSecretFile(path);
  if (text) {
    auto seed = Decode32(*text, path);
    if (!seed) return base::Fail(seed.error());
    return crypto::Ed25519FromSeed(*seed);
  }
  // Without create, a missing signing key file is an error.
  if (!create || !text.error().Is(base::ErrorKind::kNotFound)) return base::Fail(text.error());
  crypto::Key32 seed;
  if (auto s = crypto::RandomBytes(seed); !s) return base::Fail(s.error());
  if (auto s = atomicfile::WriteFile(path, base::Base64Encode(seed) + "\n"); !s) {
    return base::Wrapf("write " + path, s.error());
  }
  return crypto::Ed25519FromSeed(seed);
}

}  // namespace qmr::coord
