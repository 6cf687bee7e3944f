#include "i18n/format.h"

#include <gtest/gtest.h>

namespace qmr::i18n {
namespace {

ArgMap Args(std::initializer_list<Arg> args) {
  ArgMap m;
  for (const auto& a : args) m.insert_or_assign(a.name, a.value);
  return m;
}

constexpr const char* kItems = "{count, plural, one {# item} other {# items}}";

TEST(Expand, Placeholders) {
  struct Case {
    const char* text;
    ArgMap args;
    const char* want;
  };
  const Case cases[] = {
      {"hi {name}!", Args({{"name", "ann"}}), "hi ann!"},
      {"{ name }", Args({{"name", "ann"}}), "ann"},
      {"keep {who}", {}, "keep {who}"},
      {"keep { who }", {}, "keep {who}"},
      // Values are inserted literally, never expanded again.
      {"{v}", Args({{"v", "{name}"}, {"name", "x"}}), "{name}"},
      {"v{version}", Args({{"version", uint64_t{18446744073709551615ull}}}), "v18446744073709551615"},
      {"{n}/{b}/{f}", Args({{"n", -3}, {"b", true}, {"f", 2.5}}), "-3/true/2.5"},
      // A form word other than plural: the value when present, the text as written when not.
      {"{n, number}", Args({{"n", 4}}), "4"},
      {"{ n , number }", {}, "{ n , number }"},
      {"{n, select, a {x} other {y}}", {}, "{n, select, a {x} other {y}}"},
      // Unbalanced braces are copied literally with everything after them.
      {"end {", {}, "end {"},
      {"a {b {name} c", Args({{"name", "N"}}), "a {b N c"},
      {"a } b {name}}", Args({{"name", "N"}}), "a } b N}"},
      {"日本 {name}：", Args({{"name", "ピア"}}), "日本 ピア："},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text, c.args, "en"), c.want) << c.text;
}

TEST(Expand, Plurals) {
  struct Case {
    const char* text;
    ArgMap args;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {kItems, Args({{"count", 1}}), "en", "1 item"},
      {kItems, Args({{"count", 0}}), "en", "0 items"},
      {kItems, Args({{"count", 2}}), "en", "2 items"},
      {kItems, Args({{"count", -1}}), "en", "-1 items"},
      {kItems, Args({{"count", uint64_t{1}}}), "en", "1 item"},
      // Floating-point counts are truncated; text counts are zero.
      {kItems, Args({{"count", 1.9}}), "en", "1 item"},
      {kItems, Args({{"count", "1"}}), "en", "0 items"},
      {kItems, {}, "en", "0 items"},
      // Languages without plural forms always take "other".
      {kItems, Args({{"count", 1}}), "ja", "1 items"},
      {kItems, Args({{"count", 1}}), "ko", "1 items"},
      {kItems, Args({{"count", 1}}), "zh", "1 items"},
      // Only "other": used for every category. Neither: empty.
      {"{n, plural, other {# x}}", Args({{"n", 1}}), "en", "1 x"},
      {"[{n, plural, one {# x}}]", Args({{"n", 2}}), "en", "[]"},
      // Branches keep their commas and may nest placeholders and plurals; "#" is
      // replaced in the whole branch first, nested branches included.
      {"{n, plural, other {x, y, z}}", Args({{"n", 5}}), "en", "x, y, z"},
      {"{n, plural, one {{who} has # file} other {{who} has {m, plural, one {# dir} other {# dirs}}}}",
       Args({{"n", 2}, {"m", 1}, {"who", "ann"}}), "en", "ann has 2 dir"},
      // "{#}" becomes "{3}", a placeholder that stays unless an argument "3" exists.
      {"{n, plural, other {{#}}}", Args({{"n", 3}}), "en", "{3}"},
      {"{n, plural, other {{#}}}", Args({{"n", 3}, {"3", "three"}}), "en", "three"},
      // A repeated selector keeps its later branch; unknown selectors are never chosen.
      {"{n, plural, one {a} one {b} =1 {c}}", Args({{"n", 1}}), "en", "b"},
      // Option lists that stop being readable keep what was read so far.
      {"{n, plural, one {a} other {b} junk}", Args({{"n", 2}}), "en", "b"},
      {"{n, plural,other{#}}", Args({{"n", 7}}), "en", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text, c.args, c.lang), c.want) << c.text << " " << c.lang;
}

TEST(Format, Helpers) {
  auto parts = splitTopComma("a, plural, one {x, y} other {z}, w");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], " one {x, y} other {z}, w");
  EXPECT_EQ(splitTopComma("{a,b},c").size(), 2u);

  EXPECT_EQ(readBraces("{a{b}c}", 0), 6u);
  EXPECT_EQ(readBraces("{a{b}c", 0), std::nullopt);

  auto opts = parsePluralOptions(" one {a {b}}\n\tother {c} {ignored}");
  EXPECT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts["one"], "a {b}");
  EXPECT_EQ(opts["other"], "c");

  EXPECT_EQ(toInt(ArgValue{-2.7}), -2);
  EXPECT_EQ(toInt(ArgValue{uint64_t{18446744073709551615ull}}), -1);
  EXPECT_EQ(toInt(ArgValue{true}), 0);
}

}  // namespace
}  // namespace qmr::i18n
