/*
 * Tests locale tags and message catalogs. NewPrinter normalises a tag and builds a fallback chain
 * that ends at "en". Bundle loads embedded JSON catalogs and keeps only their string values. The
 * built-in catalogs must agree on keys and argument names. Printer.T looks a key up along the
 * chain, falls back to the key itself, and expands arguments using the plural rules of the
 * requested language.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <set>

#include "i18n/catalogs.h"

namespace qmr::i18n {
namespace {

TEST(Tags, NormaliseAndChain) {
  struct Case {
    const char* tag;
    const char* want;
    std::vector<std::string> chain;
  };
  // Blank tags become "en". Underscores become hyphens and encoding and "@" suffixes are dropped;
  // the language is lower-cased, the script title-cased and the region upper-cased. Mainland,
  // Singapore and plain Chinese gain "zh-Hans" in the chain, while "zh-TW" does not.
  const Case cases[] = {
      {"", "en", {"en"}},
      {" \t ", "en", {"en"}},
      {"en", "en", {"en"}},
      {"en-US", "en-US", {"en-US", "en", "en"}},
      {"zh_CN.UTF-8", "zh-CN", {"zh-CN", "zh-Hans", "zh", "en"}},
      {"zh", "zh", {"zh", "zh-Hans", "en"}},
      {"zh_SG", "zh-SG", {"zh-SG", "zh-Hans", "zh", "en"}},
      {"zh-hans-cn", "zh-Hans-CN", {"zh-Hans-CN", "zh-Hans", "zh", "en"}},
      {"zh-TW", "zh-TW", {"zh-TW", "zh", "en"}},
      {"ja_JP", "ja-JP", {"ja-JP", "ja", "en"}},
      {"sr_RS@latin", "sr-RS", {"sr-RS", "sr", "en"}},
      {"es-419", "es-419", {"es-419", "es", "en"}},
      {"C", "c", {"c", "en"}},
      {"DE-variant1", "de-variant1", {"de-variant1", "de", "en"}},
  };
  for (const auto& c : cases) {
    auto p = NewPrinter(c.tag);
    EXPECT_EQ(p.Locale(), c.want) << c.tag;
    EXPECT_EQ(p.Chain(), c.chain) << c.tag;
  }
}

TEST(Bundle, LoadingSkipsDamagedFilesAndValues) {
  const base::EmbeddedFile files[] = {
      {"zz.json", R"({"a": "late"})"},
      {"en.json", R"({"_meta": {"code": "en"}, "a": "A {x}", "n": 5, "o": {"k": "v"}})"},
      {"broken.json", R"({"a": )"},
      {"list.json", R"(["a"])"},
      {"zz", R"({"a": "early"})"},
  };
  Bundle b = mustLoad(files);
  // The broken and non-object files yield no locale, and codes come back sorted.
  EXPECT_EQ(b.Codes(), (std::vector<std::string>{"en", "zz"}));
  std::string text;
  EXPECT_TRUE(b.Find("en", "a", &text));
  EXPECT_EQ(text, "A {x}");
  // Numbers, objects and the _meta entry are not findable as messages.
  EXPECT_FALSE(b.Find("en", "n", &text));
  EXPECT_FALSE(b.Find("en", "o", &text));
  EXPECT_FALSE(b.Find("en", "_meta", &text));
  // "zz" and "zz.json" name the same locale; the later file in name order wins.
  EXPECT_TRUE(b.Find("zz", "a", &text));
  EXPECT_EQ(text, "late");

  // "fr" has no catalog, so its chain ends at the English text.
  auto p = NewPrinterFor("fr", b);
  EXPECT_EQ(p.T("a", {{"x", 1}}), "A 1");
  // A key found nowhere is returned as its own text.
  EXPECT_EQ(p.T("missing", {{"x", 1}}), "missing");
}

TEST(Catalogs, BuiltinCatalogsShareKeysAndPlaceholders) {
  const Bundle& b = DefaultBundle();
  ASSERT_EQ(b.Codes(), (std::vector<std::string>{"en", "ja", "zh-Hans"}));
  const char* keys[] = {"status.state",        "status.coord",   "status.self",      "status.exit.active",
                        "status.exit.none",    "status.killswitch.armed",            "status.killswitch.off",
                        "status.dns",          "status.netmap",  "status.nopeers",   "exit.using",
                        "exit.cleared",        "exit.none",      "error.daemon.unreachable"};
  // The argument names of a text (plural branches excluded).
  auto names = [](const std::string& text) {
    std::set<std::string> out;
    for (size_t i = text.find('{'); i != std::string::npos; i = text.find('{', i + 1)) {
      size_t end = text.find_first_of(",}", i);
      out.insert(text.substr(i + 1, end - i - 1));
    }
    out.erase("# peer");
    out.erase("# peers");
    out.erase("# ピア");
    out.erase("# 个对端");
    return out;
  };
  for (const char* key : keys) {
    std::string en, other;
    ASSERT_TRUE(b.Find("en", key, &en)) << key;
    for (const char* code : {"ja", "zh-Hans"}) {
      ASSERT_TRUE(b.Find(code, key, &other)) << code << " " << key;
      EXPECT_EQ(names(other), names(en)) << code << " " << key;
      // Every status line except nopeers must use the full-width colon in these two catalogs.
      if (std::string_view(key).starts_with("status.") && std::string_view(key) != "status.nopeers") {
        EXPECT_NE(other.find("："), std::string::npos) << code << " " << key;
      }
    }
  }
}

TEST(Printer, MessagesInEachLanguage) {
  struct Case {
    const char* tag;
    int count;
    const char* want;
  };
  // "ko" and "zh-TW" get English text but say "1 peers", because their plural rules have no
  // singular; "fr_FR" keeps the singular.
  const Case cases[] = {
      {"en", 1, "Netmap:  v7, 1 peer"},
      {"en_US.UTF-8", 0, "Netmap:  v7, 0 peers"},
      {"ja", 1, "ネットマップ： v7、1 ピア"},
      {"ja_JP.UTF-8", 2, "ネットマップ： v7、2 ピア"},
      {"zh_CN.UTF-8", 1, "网络图： v7，1 个对端"},
      {"zh-Hans", 3, "网络图： v7，3 个对端"},
      // No catalog for these: English text through "en", but the requested plural rules.
      {"ko", 1, "Netmap:  v7, 1 peers"},
      {"zh-TW", 1, "Netmap:  v7, 1 peers"},
      {"fr_FR", 1, "Netmap:  v7, 1 peer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewPrinter(c.tag).T("status.netmap", {{"version", uint64_t{7}}, {"count", c.count}}), c.want) << c.tag;
  }
  auto en = NewPrinter("en");
  EXPECT_EQ(en.T("exit.using", {{"name", "my exit"}}), "Now routing all traffic through exit \"my exit\".");
  // The catalog's {key} placeholder stays as written because no such argument is given.
  EXPECT_EQ(en.T("status.self", {{"ip", "100.64.0.1"}, {"name", "a"}}), "Self:    100.64.0.1  a  ({key})");
  // A later argument of the same name wins.
  EXPECT_EQ(en.T("status.state", {{"state", "a"}, {"state", "b"}}), "State:   b");
  EXPECT_EQ(en.T("no.such.key", {{"state", "a"}}), "no.such.key");
}

}  // namespace
}  // namespace qmr::i18n
