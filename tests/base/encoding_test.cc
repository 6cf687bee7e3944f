/*
 * Tests the strict Base64 and hex codecs, the JSON writer and reader, and the RFC3339 time format.
 * Base64 must round-trip every input length and must reject bad input with the offset of the first
 * byte it refuses. The JSON writer escapes HTML-sensitive and control characters and writes an
 * empty string list as null. The JSON reader matches keys without regard to case but prefers an
 * exact match. Time prints and parses RFC3339 with fractional seconds and zone offsets.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"

namespace qmr::base {
namespace {

TEST(Base64, RoundTripAndStrictness) {
  // These lengths cover every remainder modulo three, including empty input, so each padding case
  // is decoded back.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string enc = Base64Encode(s);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  // Four input bytes leave one byte over after a group of three, so the output has two padding
  // characters.
  EXPECT_EQ(Base64Encode(std::string("foob")), "Zm9vYg==");
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"Zm9vYg", "illegal base64 data at input byte 6"},     // missing padding
      {"Zm9vYg=", "illegal base64 data at input byte 7"},    // short padding
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"}, // no white space
      {"Zm9vYg==Zm9v", "illegal base64 data at input byte 8"},
      {"Zm9-", "illegal base64 data at input byte 3"},       // URL alphabet
      {"Z===", "illegal base64 data at input byte 1"},
  };
  // The reported offset is where decoding first fails: "Zm9vYg" has six characters and fails at
  // offset 6, where padding was expected, and data after "==" fails at offset 8.
  for (const auto& b : bad) {
    auto r = Base64Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.err) << b.text;
  }
}

TEST(Hex, RoundTripAndErrors) {
  std::vector<uint8_t> data = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(HexEncode(data), "00abff10");
  // Decoding accepts upper-case digits, while HexEncode writes lower case.
  auto dec = HexDecode("00ABff10");
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, data);
  // An odd number of digits is rejected, and so is a character that is not a hex digit.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Json, WriterEscapesHtmlAndControlCharacters) {
  json::Writer w;
  w.BeginObject().Key("s").String("<a href=\"x\">&amp;</a>\n\x01\xe2\x80\xa8").Key("n").Null().Key("l").StringList({}).EndObject();
  EXPECT_EQ(w.str(),
            R"({"s":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\u0001\u2028","n":null,"l":null})");
  json::Writer bad;
  // A byte that is not valid UTF-8 is written as the U+FFFD replacement escape.
  bad.String("\xff");
  EXPECT_EQ(bad.str(), "\"\\ufffd\"");
}

TEST(Json, CaseInsensitiveMatchPrefersExactKey) {
  auto v = json::Parse(R"({"NAME":"upper","name":"exact","Other":"x"})");
  ASSERT_TRUE(v);
  std::string name, other;
  // "NAME" would also match "name" without regard to case, but the exact key wins and gives
  // "exact".
  ASSERT_TRUE(json::ReadString(v->as_object(), "name", &name));
  // With no exact key present, "other" matches "Other".
  ASSERT_TRUE(json::ReadString(v->as_object(), "other", &other));
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(other, "x");
  std::string typed;
  auto bad = json::Parse(R"({"name":3})");
  ASSERT_TRUE(bad);
  // A key that holds a number is not read as a string.
  EXPECT_FALSE(json::ReadString(bad->as_object(), "name", &typed));
  // A truncated object and text after a complete value are both rejected.
  EXPECT_FALSE(json::Parse("{"));
  EXPECT_FALSE(json::Parse("{} x"));
}

TEST(Time, RFC3339FormsAndZero) {
  // The zero Time has a fixed RFC3339 form, and parsing that form gives back a Time for which
  // IsZero is true.
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
  // 120000000 nanoseconds are printed with trailing zeros dropped, as ".12".
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).RFC3339(), "2023-11-14T22:13:20.12Z");
  // With a +01:00 offset the local hour is one later than in UTC, so this parses to the same
  // instant as FromUnix above.
  auto t = Time::ParseRFC3339("2023-11-14T23:13:20.12+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::FromUnix(1700000000, 120000000));
  auto zero = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  // Rejected: empty text, a date alone, a time with no zone, month 13, and a dot with no fraction
  // digits.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T23:13:20", "2023-13-14T23:13:20Z", "2023-11-14T23:13:20.Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace qmr::base
