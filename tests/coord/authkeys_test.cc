#include "coord/authkeys.h"

#include <gtest/gtest.h>

namespace qmr::coord {
namespace {

TEST(AuthKeys, FileFormat) {
  auto keys = ParseAuthKeyFile(
      "# operators' keys\n"
      "\n"
      "alpha-key-123 tags=tag:web,tag:db user=alice\n"
      "  beta-key-4567 single-use expires=2030-01-02T03:04:05Z  \n");
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].tags, (std::vector<std::string>{"tag:web", "tag:db"}));
  EXPECT_EQ((*keys)[0].user, "alice");
  EXPECT_FALSE((*keys)[0].single_use);
  EXPECT_TRUE((*keys)[1].single_use);
  EXPECT_EQ((*keys)[1].expires, *base::Time::ParseRFC3339("2030-01-02T03:04:05Z"));

  auto set = AuthKeySet::Build(std::move(*keys));
  ASSERT_TRUE(set);
  ASSERT_NE(set->Find("alpha-key-123"), nullptr);
  EXPECT_EQ(set->Find("alpha-key-12"), nullptr);
  EXPECT_EQ(set->Find(""), nullptr);
}

TEST(AuthKeys, ErrorsNameTheLineButNotTheKey) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"good-key-123\nshort", "line 2: auth key: shorter than 8 characters"},
      {"secret-key-1 colour=blue", "line 1: auth key: unknown option \"colour=blue\""},
      {"secret-key-1 expires=tomorrow", "line 1: auth key: bad expiry"},
      {"secret-key-1 tags=tag:a,,tag:b", "line 1: auth key: bad tag \"\""},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthKeyFile(c.content);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("secret-key-1"), std::string::npos);
  }
  std::vector<AuthKey> twice = {*ParseAuthKeyLine("same-key-1"), *ParseAuthKeyLine("same-key-1 single-use")};
  EXPECT_FALSE(AuthKeySet::Build(std::move(twice)));
}

}  // namespace
}  // namespace qmr::coord
