/*
 * Pins the byte layout of pop::Context and checks Prove against X25519 and HMAC-SHA256 computed
 * directly with the library. Context writes each field as a 4-byte big-endian length and its
 * bytes: the 8-byte time, the 32-byte public key, the role, then each route sorted byte-wise with
 * no route count. Prove derives a shared secret from one side's private key and the other's public
 * key, so node and server reach the same proof. mac is checked alone against a fixed HMAC-SHA256
 * vector.
 */
#include "pop/pop.h"

#include <gtest/gtest.h>
#include <openssl/curve25519.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "types/key.h"

namespace qmr::pop {
namespace {

// Fills bytes first, first+1, ... (wrapping mod 256); these are not real key pairs, and Context
// only copies the bytes.
types::Key keyFilled(uint8_t first) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return types::Key(b);
}

// Encodes v most significant byte first, as Context writes its length fields.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

TEST(ContextTest, PlainNodeWithoutRoutesIs57Bytes) {
  const types::Key pub = keyFilled(0x40);
  Bytes want = be32(8);
  append(want, Bytes(8, 0));
  append(want, be32(32));
  append(want, Bytes(pub.bytes().begin(), pub.bytes().end()));
  append(want, be32(5));
  append(want, "plain");

  // 4+8 for the time, 4+32 for the key and 4+5 for "plain" make 57 bytes.
  const Bytes got = Context(0, "plain", {}, pub);
  ASSERT_EQ(got.size(), 57u);
  EXPECT_EQ(got, want);
}

TEST(ContextTest, TimeIsBigEndianAndEmptyRoleIsZeroLength) {
  const Bytes got = Context(0x0102030405060708, "", {}, keyFilled(0));
  ASSERT_EQ(got.size(), 4u + 8 + 4 + 32 + 4);
  // Time 0x0102030405060708 appears as bytes 1 to 8 right after its 4-byte length.
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // An empty role is a zero length with no bytes, so it ends the buffer when there are no routes.
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), be32(0));
}

TEST(ContextTest, RoutesSortedOnACopyAndDuplicatesKept) {
  const types::Key pub = keyFilled(7);
  std::vector<std::string> routes = {"10.2.0.0/16", "10.1.0.0/16", "10.2.0.0/16", "fd00::/8"};
  const std::vector<std::string> original = routes;

  const Bytes got = Context(1700000000, "subnet-router", routes, pub);
  // Context sorts a copy; the caller's vector keeps its order.
  EXPECT_EQ(routes, original);

  Bytes want = Context(1700000000, "subnet-router", {}, pub);
  // Routes follow the role each with its own length, sorted, with the duplicate written twice.
  for (std::string_view r : {"10.1.0.0/16", "10.2.0.0/16", "10.2.0.0/16", "fd00::/8"}) {
    append(want, be32(static_cast<uint32_t>(r.size())));
    append(want, r);
  }
  EXPECT_EQ(got, want);
}

TEST(ContextTest, RoutesKeepTheirTextAndSortByteWise) {
  // Byte order, not numeric order: "10.10.0.0/16" sorts before "10.9.0.0/16"; bytes
  // above 0x7f sort after ASCII.
  const types::Key pub = keyFilled(1);
  const Bytes got = Context(5, "exit", {"\xC3\xA9", "10.9.0.0/16", "10.10.0.0/16"}, pub);
  Bytes want = Context(5, "exit", {}, pub);
  for (std::string_view r : {"10.10.0.0/16", "10.9.0.0/16", "\xC3\xA9"}) {
    append(want, be32(static_cast<uint32_t>(r.size())));
    append(want, r);
  }
  EXPECT_EQ(got, want);
}

// Computes the proof straight from the library, without the package's helpers.
Proof independentProof(const Bytes& context, const types::Key& priv, const types::Key& peerPub) {
  uint8_t shared[32];
  // X25519 returns 1 on success; the 32-byte shared secret is then the HMAC key over the context
  // bytes.
  EXPECT_EQ(X25519(shared, priv.bytes().data(), peerPub.bytes().data()), 1);
  Proof out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), shared, sizeof shared, context.data(), context.size(), out.data(), &len);
  EXPECT_EQ(len, 32u);
  return out;
}

TEST(ProveTest, MatchesIndependentComputationAndServerSide) {
  auto nodePriv = types::GenerateKey();
  auto coordPriv = types::GenerateKey();
  ASSERT_TRUE(nodePriv && coordPriv);
  const Bytes ctx = Context(1700000000, "exit", {"0.0.0.0/0"}, nodePriv->PublicKey());

  auto proof = Prove(ctx, *nodePriv, coordPriv->PublicKey());
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(*proof, independentProof(ctx, *nodePriv, coordPriv->PublicKey()));

  // The server reaches the same proof from its private key and the node's public key.
  auto serverSide = Prove(ctx, *coordPriv, nodePriv->PublicKey());
  ASSERT_TRUE(serverSide);
  EXPECT_EQ(*serverSide, *proof);

  // Deterministic.
  EXPECT_EQ(*Prove(ctx, *nodePriv, coordPriv->PublicKey()), *proof);
}

TEST(ProveTest, EveryBoundInputChangesTheProof) {
  auto nodePriv = types::GenerateKey();
  auto otherPriv = types::GenerateKey();
  auto coordPriv = types::GenerateKey();
  auto otherCoord = types::GenerateKey();
  ASSERT_TRUE(nodePriv && otherPriv && coordPriv && otherCoord);
  const types::Key nodePub = nodePriv->PublicKey();
  const types::Key coordPub = coordPriv->PublicKey();
  const std::vector<std::string> routes = {"10.1.0.0/16", "10.2.0.0/16"};

  const Proof base = *Prove(Context(100, "subnet-router", routes, nodePub), *nodePriv, coordPub);
  struct Case {
    const char* name;
    Bytes ctx;
    types::Key priv;
    types::Key coord;
  };
  const Case cases[] = {
      {"time", Context(101, "subnet-router", routes, nodePub), *nodePriv, coordPub},
      {"role", Context(100, "exit", routes, nodePub), *nodePriv, coordPub},
      {"route changed", Context(100, "subnet-router", {"10.1.0.0/16", "10.3.0.0/16"}, nodePub), *nodePriv, coordPub},
      {"route dropped", Context(100, "subnet-router", {"10.1.0.0/16"}, nodePub), *nodePriv, coordPub},
      {"route split differently", Context(100, "subnet-router", {"10.1.0.0/1", "6", "10.2.0.0/16"}, nodePub),
       *nodePriv, coordPub},
      {"public key in context", Context(100, "subnet-router", routes, otherPriv->PublicKey()), *nodePriv, coordPub},
      {"node private key", Context(100, "subnet-router", routes, nodePub), *otherPriv, coordPub},
      {"server key", Context(100, "subnet-router", routes, nodePub), *nodePriv, otherCoord->PublicKey()},
  };
  for (const auto& c : cases) {
    auto p = Prove(c.ctx, c.priv, c.coord);
    ASSERT_TRUE(p) << c.name;
    EXPECT_NE(*p, base) << c.name;
  }
}

TEST(ProveTest, AllZeroServerKeyIsRefused) {
  auto nodePriv = types::GenerateKey();
  ASSERT_TRUE(nodePriv);
  auto p = Prove(Context(1, "plain", {}, nodePriv->PublicKey()), *nodePriv, types::Key());
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().text().empty());
}

TEST(MacTest, Rfc4231Case2) {
  const std::string key = "Jefe";
  const std::string msg = "what do ya want for nothing?";
  const Proof got = mac({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                        {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  // mac is plain HMAC-SHA256 of the message under the given key.
  EXPECT_EQ(base::HexEncode(got), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace qmr::pop
