/*
 * Checks the text and JSON forms of the record types. Keys are covered first: base64 text, parse
 * errors, leaving the target unchanged on a failed parse, clamping of generated keys and
 * public-key derivation. Then Node, RegisterRequest, PollResponse, Netmap, ErrorResponse and
 * CoordKeyResponse go through ToJSON and FromJSON. These checks pin down which fields are omitted
 * or written as null, the key order, case-insensitive field names, and which malformed inputs
 * FromJSON rejects.
 */
#include "types/records.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace qmr::types {
namespace {

TEST(Key, ParseAndText) {
  Key zero;
  EXPECT_TRUE(zero.IsZero());
  // A default Key prints as 44 base64 characters (32 bytes need one pad character). ShortString
  // keeps only the first eight characters and adds an ellipsis.
  EXPECT_EQ(zero.String(), std::string(43, 'A') + "=");
  EXPECT_EQ(zero.ShortString(), "AAAAAAAA\u2026");

  auto k = GenerateKey();
  ASSERT_TRUE(k);
  auto parsed = ParseKey(k->String());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *k);

  // Forty-three characters without the pad fail as a decoding error. That error still carries the
  // "parse key: " prefix but is not the length message.
  auto short_text = ParseKey(std::string(43, 'A'));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().text().rfind("parse key: ", 0), 0u) << short_text.error().text();
  EXPECT_NE(short_text.error().text(), "parse key: want 32 bytes");
  // Forty-eight base64 characters decode to 48 / 4 * 3 = 36 bytes. The text is valid, so only the
  // 32-byte length rule rejects it.
  auto long_text = ParseKey(std::string(48, 'A'));  // 36 bytes
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().text(), "parse key: want 32 bytes");

  Key target = *k;
  // UnmarshalText returns false here, and the equality check after it shows that a failed parse
  // leaves the old value in place.
  EXPECT_FALSE(target.UnmarshalText("not a key"));
  EXPECT_EQ(target, *k);  // untouched on error
}

TEST(Key, GenerateClampsAndDerivesPublicKey) {
  // Sixty-four fresh keys must all be clamped: the low three bits of byte 0 cleared, the top bit
  // of byte 31 cleared and bit 6 of byte 31 set.
  for (int i = 0; i < 64; ++i) {
    auto k = GenerateKey().value();
    EXPECT_EQ(k.bytes()[0] & 7, 0);
    EXPECT_EQ(k.bytes()[31] & 128, 0);
    EXPECT_EQ(k.bytes()[31] & 64, 64);
  }
  // RFC 7748 section 6.1: Alice's key pair.
  auto priv = base::HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  std::array<uint8_t, 32> raw;
  std::copy(priv.begin(), priv.end(), raw.begin());
  // Key takes a fixed 32-byte array, so the decoded hex is copied into one before PublicKey
  // derives the expected public key.
  EXPECT_EQ(base::HexEncode(Key(raw).PublicKey().bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Records, NodeOmissionsAndNulls) {
  Node n;
  n.ID = "n1";
  n.Name = "a<b>&c";
  n.Role = "plain";
  std::string json = ToJSON(n);
  EXPECT_EQ(json,
            "{\"id\":\"n1\",\"name\":\"a\\u003cb\\u003e\\u0026c\",\"user\":\"\",\"key\":\"" + Key().String() +
                "\",\"meshIPs\":null,\"endpoints\":null,\"allowedIPs\":null,\"role\":\"plain\",\"tags\":null,"
                "\"online\":false,\"lastSeen\":\"0001-01-01T00:00:00Z\"}");
  Node back;
  ASSERT_TRUE(FromJSON(json, &back));
  // With sig absent in the text, the parsed Sig stays empty. Serializing the parsed node again
  // must reproduce the same bytes.
  EXPECT_TRUE(back.Sig.empty());
  EXPECT_EQ(back.Name, n.Name);
  EXPECT_EQ(ToJSON(back), json);
}

TEST(Records, NodeRoundTripWithEverything) {
  const std::string key = GenerateKey().value().PublicKey().String();
  // The field names "ID", "Name" and "meships" differ in case from the emitted names, so FromJSON
  // matches keys without regard to case. It also skips the "unknown" object.
  std::string in = R"({"ID":"n2","Name":"exit-1","user":"u","key":")" + key +
                   R"(","meships":["100.64.0.2","fd7a:115c:a1e0::2",""],"endpoints":["1.2.3.4:51820","[2001:db8::1]:51820"],)"
                   R"("discoEndpoints":["1.2.3.4:51821"],"allowedIPs":["100.64.0.2/32","0.0.0.0/0"],"role":"exit",)"
                   R"("tags":["tag:server"],"online":true,"lastSeen":"2025-01-02T03:04:05.5Z","sig":"AAEC","unknown":{"x":1}})";
  Node n;
  ASSERT_TRUE(FromJSON(in, &n));
  EXPECT_EQ(n.ID, "n2");
  EXPECT_EQ(n.Name, "exit-1");
  ASSERT_EQ(n.MeshIPs.size(), 3u);
  EXPECT_EQ(n.MeshIPs[1].String(), "fd7a:115c:a1e0::2");
  // The empty string in the meshIPs list parses to an address that is not valid, and it comes back
  // out as "" in the output.
  EXPECT_FALSE(n.MeshIPs[2].IsValid());
  // The base64 text "AAEC" is the byte sequence 0, 1, 2.
  EXPECT_EQ(n.Sig, (Bytes{0, 1, 2}));
  EXPECT_TRUE(n.Online);
  // The half second in the time survives parsing and is printed back unchanged.
  EXPECT_EQ(n.LastSeen.RFC3339(), "2025-01-02T03:04:05.5Z");
  std::string out = ToJSON(n);
  EXPECT_NE(out.find("\"discoEndpoints\":[\"1.2.3.4:51821\"]"), std::string::npos);
  EXPECT_NE(out.find("\"sig\":\"AAEC\""), std::string::npos);
  EXPECT_NE(out.find("\"meshIPs\":[\"100.64.0.2\",\"fd7a:115c:a1e0::2\",\"\"]"), std::string::npos);

  // Each input must be rejected: a short key, a malformed address, a string where a bool belongs,
  // an unparsable time, bad base64, a top-level array, and a number inside an endpoint list.
  for (const char* bad : {R"({"key":"short"})", R"({"meshIPs":["1.2.3"]})", R"({"online":"yes"})",
                          R"({"lastSeen":"yesterday"})", R"({"sig":"***"})", R"([])", R"({"endpoints":[1]})"}) {
    Node x;
    EXPECT_FALSE(FromJSON(bad, &x)) << bad;
  }
}

TEST(Records, RequestsAndResponses) {
  RegisterRequest r;
  r.AuthKey = "secret";
  r.Role = "plain";
  r.User = "never";
  std::string json = ToJSON(r);
  // With an empty Proof, both proof and proofTime are left out. User never appears, even when set,
  // and discoEndpoints is not part of this request.
  EXPECT_EQ(json.find("proof"), std::string::npos);
  EXPECT_EQ(json.find("user"), std::string::npos);
  EXPECT_EQ(json.find("discoEndpoints"), std::string::npos);
  EXPECT_NE(json.find("\"endpoints\":null,\"role\":\"plain\",\"advertiseRoutes\":null,\"tags\":null,\"sessionToken\":\"\""),
            std::string::npos);
  // Once Proof has bytes, proofTime is emitted too, and both fields survive a round trip.
  r.Proof = Bytes(32, 7);
  r.ProofTime = 1700000000;
  json = ToJSON(r);
  EXPECT_NE(json.find("\"proofTime\":1700000000"), std::string::npos);
  RegisterRequest back;
  ASSERT_TRUE(FromJSON(json, &back));
  EXPECT_EQ(back.Proof, r.Proof);
  EXPECT_EQ(back.ProofTime, r.ProofTime);

  PollResponse pr;
  // Nested netmap objects parse into Netmap, with Self and the list of peers filled in. The
  // missing sessionToken stays empty.
  ASSERT_TRUE(FromJSON(R"({"changed":true,"netmap":{"version":7,"self":{"name":"me"},"peers":[{"name":"p"}],"relays":["r:443"]}})", &pr));
  EXPECT_TRUE(pr.Changed);
  EXPECT_TRUE(pr.SessionToken.empty());
  EXPECT_EQ(pr.Netmap.Version, 7u);
  EXPECT_EQ(pr.Netmap.Self.Name, "me");
  ASSERT_EQ(pr.Netmap.Peers.size(), 1u);
  // sessionToken is emitted only when it is non-empty.
  EXPECT_EQ(ToJSON(pr).find("sessionToken"), std::string::npos);
  pr.SessionToken = "t2";
  EXPECT_NE(ToJSON(pr).find("\"sessionToken\":\"t2\""), std::string::npos);

  Netmap empty;
  // An empty Netmap leaves relays out instead of writing null.
  EXPECT_EQ(ToJSON(empty).find("relays"), std::string::npos);
  ErrorResponse e;
  // "Code" and "MESSAGE" fill Code and Message, which again shows that field names match
  // case-insensitively.
  ASSERT_TRUE(FromJSON(R"({"Code":"unauthorized","MESSAGE":"bad key"})", &e));
  EXPECT_EQ(e.Code, "unauthorized");
  EXPECT_EQ(e.Message, "bad key");
  EXPECT_EQ(ToJSON(CoordKeyResponse{"k"}), "{\"publicKey\":\"k\"}");
}

}  // namespace
}  // namespace qmr::types
