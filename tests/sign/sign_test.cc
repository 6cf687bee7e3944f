/*
 * Tests for the signing of node records. canonical builds the byte string an authority signs,
 * Verify checks an Ed25519 signature over that string, and ParsePublicKey reads a base64 authority
 * key. The canonical form joins ID, User, Name, the raw key bytes and Role, then the sorted tags,
 * an empty separator and the sorted mesh addresses, each followed by a zero byte. Fields outside
 * that form, such as endpoints and online state, can change without breaking a signature.
 */
#include "sign/sign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "netaddr/addr.h"

namespace qmr::sign {
namespace {

netaddr::Addr ip(std::string_view text) { return *netaddr::ParseAddr(text); }

// Builds a key of 32 consecutive byte values starting at first, wrapping past 255, so different
// starting values give distinct keys.
types::Key keyFilled(uint8_t first) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return types::Key(b);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

TEST(CanonicalTest, NodeWithoutTagsOrAddresses) {
  types::Node n;
  n.ID = "n1";
  n.User = "alice";
  n.Name = "laptop";
  n.Key = keyFilled(0xA0);
  n.Role = "plain";
  n.Endpoints = {"192.0.2.1:41641"};  // not covered

  // Each covered field is followed by a zero byte. The extra zero after the role is the empty
  // separator between the empty tag and address sections.
  Bytes want = text("n1");
  want.push_back(0);
  append(want, text("alice"));
  want.push_back(0);
  append(want, text("laptop"));
  want.push_back(0);
  append(want, Bytes(n.Key.bytes().begin(), n.Key.bytes().end()));
  want.push_back(0);
  append(want, text("plain"));
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(canonical(n), want);
}

TEST(CanonicalTest, TagsAndAddressesInTextOrderOnCopies) {
  types::Node n;
  n.Key = keyFilled(1);
  n.Role = "exit";
  n.Tags = {"tag:web", "tag:db"};
  n.MeshIPs = {ip("100.64.0.9"), ip("fd7a::1"), ip("100.64.0.10")};
  const types::Node before = n;

  Bytes want = {0, 0, 0};  // empty ID, User, Name
  append(want, Bytes(n.Key.bytes().begin(), n.Key.bytes().end()));
  want.push_back(0);
  for (std::string_view s : {"exit", "tag:db", "tag:web", "", "100.64.0.10", "100.64.0.9", "fd7a::1"}) {
    append(want, text(s));
    want.push_back(0);
  }
  EXPECT_EQ(canonical(n), want);
  // canonical sorts copies, so the node's own lists keep their original order.
  EXPECT_EQ(n.Tags, before.Tags);
  EXPECT_EQ(n.MeshIPs, before.MeshIPs);
}

class VerifyTest : public ::testing::Test {
 protected:
  // The authority key pair comes from a fixed seed and signs the node's canonical bytes, so node_
  // starts out with a valid signature.
  VerifyTest() : authority_(crypto::Ed25519FromSeed(keyFilled(9).bytes())) {
    node_.ID = "node-7";
    node_.User = "bob";
    node_.Name = "gateway";
    node_.Key = keyFilled(0x30);
    node_.MeshIPs = {ip("100.64.0.7"), ip("fd7a:115c::7")};
    node_.Endpoints = {"198.51.100.7:41641"};
    node_.DiscoEndpoints = {"198.51.100.7:41642"};
    node_.AllowedIPs = {"100.64.0.7/32"};
    node_.Role = "subnet-router";
    node_.Tags = {"tag:a", "tag:b"};
    node_.Online = true;
    const auto sig = crypto::Ed25519Sign(authority_.priv, canonical(node_));
    node_.Sig.assign(sig.begin(), sig.end());
  }

  bool verify(const types::Node& n) const { return Verify(authority_.pub, n.Sig, n); }

  crypto::Ed25519KeyPair authority_;
  types::Node node_;
};

TEST_F(VerifyTest, UncoveredFieldsKeepTheSignatureValid) {
  ASSERT_TRUE(verify(node_));
  const std::pair<const char*, std::function<void(types::Node&)>> changes[] = {
      {"endpoints", [](types::Node& n) { n.Endpoints = {"203.0.113.9:1"}; }},
      {"disco endpoints", [](types::Node& n) { n.DiscoEndpoints.clear(); }},
      {"allowed IPs", [](types::Node& n) { n.AllowedIPs.push_back("10.0.0.0/8"); }},
      {"online", [](types::Node& n) { n.Online = false; }},
      {"last seen", [](types::Node& n) { n.LastSeen = base::Time::FromUnix(1700000000); }},
      {"tag order", [](types::Node& n) { std::swap(n.Tags[0], n.Tags[1]); }},
      {"address order", [](types::Node& n) { std::swap(n.MeshIPs[0], n.MeshIPs[1]); }},
  };
  // Reordering tags or addresses leaves the signature valid because canonical sorts both lists
  // before signing.
  for (const auto& [name, change] : changes) {
    types::Node n = node_;
    change(n);
    EXPECT_TRUE(verify(n)) << name;
  }
}

TEST_F(VerifyTest, CoveredFieldsBreakTheSignature) {
  const std::pair<const char*, std::function<void(types::Node&)>> changes[] = {
      {"id", [](types::Node& n) { n.ID = "node-8"; }},
      {"user", [](types::Node& n) { n.User = "mallory"; }},
      {"name", [](types::Node& n) { n.Name = "gateway2"; }},
      {"key", [](types::Node& n) { n.Key = keyFilled(0x31); }},
      {"role", [](types::Node& n) { n.Role = "exit"; }},
      {"tag added", [](types::Node& n) { n.Tags.push_back("tag:c"); }},
      {"tag removed", [](types::Node& n) { n.Tags.pop_back(); }},
      {"mesh address", [](types::Node& n) { n.MeshIPs[0] = ip("100.64.0.8"); }},
      {"mesh address added", [](types::Node& n) { n.MeshIPs.push_back(ip("100.64.0.70")); }},
      // The zero separators keep field boundaries: moving a byte between fields breaks it.
      {"boundary shift", [](types::Node& n) { n.User = "bobg"; n.Name = "ateway"; }},
  };
  for (const auto& [name, change] : changes) {
    types::Node n = node_;
    change(n);
    EXPECT_FALSE(verify(n)) << name;
  }
}

// Verify returns false, never an error, for a wrong authority key, an altered signature, or a
// signature or key of the wrong size. Signatures are 64 bytes and keys 32, so one byte less or
// more must fail.
TEST_F(VerifyTest, BadSignaturesAndKeysAreFalseNotErrors) {
  const auto other = crypto::Ed25519FromSeed(keyFilled(10).bytes());
  EXPECT_FALSE(Verify(other.pub, node_.Sig, node_)) << "other authority";

  Bytes flipped = node_.Sig;
  flipped[5] ^= 1;
  EXPECT_FALSE(Verify(authority_.pub, flipped, node_)) << "flipped bit";

  EXPECT_FALSE(Verify(authority_.pub, {}, node_)) << "no signature";
  const Bytes shortSig(node_.Sig.begin(), node_.Sig.end() - 1);
  EXPECT_FALSE(Verify(authority_.pub, shortSig, node_)) << "63-byte signature";
  Bytes longSig = node_.Sig;
  longSig.push_back(0);
  EXPECT_FALSE(Verify(authority_.pub, longSig, node_)) << "65-byte signature";

  const Bytes key31(authority_.pub.begin(), authority_.pub.end() - 1);
  EXPECT_FALSE(Verify(key31, node_.Sig, node_)) << "31-byte key";
  Bytes key33(authority_.pub.begin(), authority_.pub.end());
  key33.push_back(0);
  EXPECT_FALSE(Verify(key33, node_.Sig, node_)) << "33-byte key";
}

TEST(ParsePublicKeyTest, AcceptsThirtyTwoBytes) {
  const auto pair = crypto::Ed25519FromSeed(keyFilled(3).bytes());
  auto key = ParsePublicKey(base::Base64Encode(pair.pub));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, Bytes(pair.pub.begin(), pair.pub.end()));
}

TEST(ParsePublicKeyTest, RefusesOtherLengthsAndBadBase64) {
  // Any decoded length other than 32 bytes gives the length error, whatever the content.
  for (size_t n : {0, 31, 33, 64}) {
    auto key = ParsePublicKey(base::Base64Encode(Bytes(n, 7)));
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(key.error().text(), "sign: bad authority public key length") << n;
  }
  for (std::string_view bad : {"not base64!", "AAAA AAAA", "AAA"}) {
    auto key = ParsePublicKey(bad);
    ASSERT_FALSE(key) << bad;
    // A base64 failure is passed through with the decoder's own error text.
    EXPECT_EQ(key.error().text(), base::Base64Decode(bad).error().text()) << bad;
  }
}

}  // namespace
}  // namespace qmr::sign
