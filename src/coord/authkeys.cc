/*
 * Turns operator-written auth key specifications into AuthKey records and looks presented keys up
 * by hash. ParseAuthKeyFile feeds each non-comment line to ParseAuthKeyLine, which hashes the key
 * text at once. AuthKeySet::Build indexes the records by that hash, and Find hashes the presented
 * text the same way through HashSecret.
 */
#include "coord/authkeys.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace qmr::coord {

using base::Fail;

std::string HashSecret(std::string_view secret) { return base::HexEncode(crypto::Sha256(crypto::AsBytes(secret))); }

namespace {

bool ValidTag(std::string_view tag) {
  // Tags have 1 to 128 characters with no space, control character, DEL or comma, since commas
  // separate tags.
  if (tag.empty() || tag.size() > 128) return false;
  for (char c : tag) {
    if (c <= ' ' || c == 0x7f || c == ',') return false;
  }
  return true;
}

// Runs of spaces and tabs count as one separator, so no field is ever empty.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<AuthKey> ParseAuthKeyLine(std::string_view line) {
  auto fields = Fields(base::TrimSpace(line));
  if (fields.empty()) return Fail("auth key: empty");
  AuthKey k;
  if (fields[0].size() < 8) return Fail("auth key: shorter than 8 characters");
  // Example: "s3cretkey1 tags=ops,ci single-use" gives the hash of "s3cretkey1", the tags ops and
  // ci, and single_use set.
  k.hash = HashSecret(fields[0]);
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f == "single-use") {
      k.single_use = true;
    } else if (base::HasPrefix(f, "tags=")) {
      // Repeated tags= options accumulate, while a repeated user= or expires= keeps the last
      // value.
      for (auto& tag : base::Split(f.substr(5), ",")) {
        if (!ValidTag(tag)) return Fail("auth key: bad tag " + base::Quote(tag));
        k.tags.push_back(tag);
      }
    } else if (base::HasPrefix(f, "user=")) {
      k.user = std::string(f.substr(5));
      if (k.user.empty() || k.user.size() > 64) return Fail("auth key: user must have 1 to 64 characters");
    } else if (base::HasPrefix(f, "expires=")) {
      auto t = base::Time::ParseRFC3339(f.substr(8));
      if (!t) return Fail(base::Error::Wrap("auth key: bad expiry", t.error()));
      k.expires = *t;
    } else {
      return Fail("auth key: unknown option " + base::Quote(f));
    }
  }
  return k;
}

base::Result<std::vector<AuthKey>> ParseAuthKeyFile(std::string_view content) {
  std::vector<AuthKey> out;
  auto lines = base::Split(content, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = base::TrimSpace(lines[i]);
    // Comments are recognised after trimming, so indented # lines are skipped too.
    if (line.empty() || line.front() == '#') continue;
    auto k = ParseAuthKeyLine(line);
    // Parsing stops at the first bad line, and its 1-based number is prefixed to the error.
    if (!k) return Fail(base::Error::Wrap("line " + std::to_string(i + 1), k.error()));
    out.push_back(std::move(*k));
  }
  return out;
}

base::Result<AuthKeySet> AuthKeySet::Build(std::vector<AuthKey> keys) {
  AuthKeySet set;
  for (auto& k : keys) {
    std::string hash = k.hash;
    // The same key text yields the same hash, so a repeat fails the whole build without naming the
    // key.
    if (!set.by_hash_.emplace(hash, std::move(k)).second) return Fail("auth key listed twice");
  }
  return set;
}

const AuthKey* AuthKeySet::Find(std::string_view key_text) const {
  // An empty presented key never matches and is not hashed.
  if (key_text.empty()) return nullptr;
  auto it = by_hash_.find(HashSecret(key_text));
  return it == by_hash_.end() ? nullptr : &it->second;
}

}  // namespace qmr::coord
