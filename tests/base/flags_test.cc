/*
 * Tests FlagSet parsing and usage text. ParseInto builds a new FlagSet bound to a Parsed on each
 * call, so every case starts from the defaults. Parse returns kOk, kError or kHelp, and after an
 * error Message holds the text. Values are parsed by type only; range checks are not done here.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace qmr::base {
namespace {

struct Parsed {
  std::string coord;
  uint64_t port = 0;
  bool nat = false;
};

// `msg` is optional; when given, it receives Message after Parse, which for an error is the text
// checked below.
FlagSet::Outcome ParseInto(const std::vector<std::string>& args, Parsed* p, std::string* msg = nullptr) {
  FlagSet fs("qmrd");
  fs.String("coord", &p->coord, "http://127.0.0.1:8080", "coord base URL");
  fs.Uint("port", &p->port, 51820, "WireGuard listen port");
  fs.Bool("enable-nat", &p->nat, false, "nat");
  auto outcome = fs.Parse(args);
  if (msg) *msg = fs.Message();
  return outcome;
}

// Both one and two dashes work, a value may follow "=" or come as the next argument, and a bool
// flag set alone means true; parsing stops at the first argument that is not a flag, so "-coord x"
// after "rest" is not read and coord keeps its default.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string coord;
    uint64_t port;
    bool nat;
  } cases[] = {
      {{}, "http://127.0.0.1:8080", 51820, false},
      {{"-coord", "http://c"}, "http://c", 51820, false},
      {{"--coord=http://c", "--port", "7"}, "http://c", 7, false},
      {{"-enable-nat", "-port=9"}, "http://127.0.0.1:8080", 9, true},
      {{"-enable-nat=false"}, "http://127.0.0.1:8080", 51820, false},
      {{"-port", "70000"}, "http://127.0.0.1:8080", 70000, false},  // range is judged later
      {{"-port", "1", "rest", "-coord", "x"}, "http://127.0.0.1:8080", 1, false},
  };
  for (const auto& c : cases) {
    Parsed p;
    ASSERT_EQ(ParseInto(c.args, &p), FlagSet::Outcome::kOk);
    EXPECT_EQ(p.coord, c.coord);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.nat, c.nat);
  }
}

TEST(FlagSet, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port", "-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-coord"}, "flag needs an argument: -coord"},
      {{"-enable-nat=maybe"}, "invalid boolean value \"maybe\" for -enable-nat: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::string msg;
    EXPECT_EQ(ParseInto(c.args, &p, &msg), FlagSet::Outcome::kError);
    EXPECT_EQ(msg, c.message);
  }
  Parsed p;
  // Both help spellings give kHelp rather than kError.
  EXPECT_EQ(ParseInto({"-h"}, &p), FlagSet::Outcome::kHelp);
  EXPECT_EQ(ParseInto({"--help"}, &p), FlagSet::Outcome::kHelp);
}

TEST(FlagSet, UsageListsFlagsWithDefaults) {
  Parsed p;
  FlagSet fs("qmrd");
  fs.String("coord", &p.coord, "http://127.0.0.1:8080", "coord base URL");
  fs.Bool("enable-nat", &p.nat, false, "nat help");
  // A string flag shows its type name and its quoted default; a bool flag shows neither, and its
  // false default is left out.
  EXPECT_EQ(fs.Usage(),
            "Usage of qmrd:\n  -coord string\n    \tcoord base URL (default \"http://127.0.0.1:8080\")\n"
            "  -enable-nat\n    \tnat help\n");
}

}  // namespace
}  // namespace qmr::base
