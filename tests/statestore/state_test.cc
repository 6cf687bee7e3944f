/*
 * Tests the daemon's state directory. loadOrCreateState creates a key only when none exists, trims
 * the other files, tightens modes, and refuses to overwrite a key file it cannot load. The save
 * functions write single files, writeNewKey will not overwrite, and atomicfile::WriteFile replaces
 * a target whole. Each test uses its own TempDir, so none sees another's files.
 */
#include "daemon/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "support/support.h"

namespace qmr::daemon {
namespace {

namespace fs = std::filesystem;
using qmr::testing::ReadFile;
using qmr::testing::TempDir;
using qmr::testing::WriteFile;

// Only the permission bits are kept, so results compare directly with octal modes such as 0600; a
// failed stat is reported with its path.
mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(StateStore, EmptyDirectoryGetsOnlyAKey) {
  TempDir tmp;
  // Two missing levels check that loading also creates the parent directory, which must end up
  // 0700 like the state directory itself.
  fs::path dir = tmp.path() / "a" / "state";
  auto st = loadOrCreateState(dir.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->priv.IsZero());
  // A fresh directory yields only a key; the other fields stay empty because no file holds them.
  EXPECT_TRUE(st->nodeID.empty() && st->sessionToken.empty() && st->preferredExit.empty());
  std::string key = ReadFile(dir / "node.key");
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key, st->priv.String());
  EXPECT_EQ(Mode(dir / "node.key"), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(tmp.path() / "a"), 0700u);
  // Exactly one entry means no node.id, session.token or preferred-exit file exists until
  // something is saved.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A second load keeps the identity.
  auto again = loadOrCreateState(dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->priv, st->priv);
}

TEST(StateStore, TrimsFilesAndTightensModes) {
  TempDir tmp;
  auto key = types::GenerateKey().value();
  // The CRLF ending checks that surrounding whitespace is trimmed before the key is parsed.
  WriteFile(tmp.path() / "node.key", key.String() + "\r\n");
  WriteFile(tmp.path() / "node.id", "  node-7\n");
  WriteFile(tmp.path() / "session.token", "tok\n");
  // A file holding only a newline trims to an empty preferred exit.
  WriteFile(tmp.path() / "preferred-exit", "\n");
  ::chmod((tmp.path() / "node.id").c_str(), 0644);
  ::chmod(tmp.path().c_str(), 0755);
  // node.id at 0644 and the directory at 0755 are looser than the 0600 and 0700 checked below, so
  // loading must tighten both.
  auto st = loadOrCreateState(tmp.str());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->priv, key);
  EXPECT_EQ(st->nodeID, "node-7");
  EXPECT_EQ(st->sessionToken, "tok");
  EXPECT_EQ(st->preferredExit, "");
  EXPECT_EQ(Mode(tmp.path() / "node.id"), 0600u);
  EXPECT_EQ(Mode(tmp.path()), 0700u);
}

TEST(StateStore, RefusesToReplaceADamagedKey) {
  // None of these three contents loads as a key; for each, loading must fail with the message
  // below and leave the file exactly as it was.
  for (std::string content : {std::string(44, 'A'), std::string("garbage"), std::string(43, 'A')}) {
    TempDir tmp;
    WriteFile(tmp.path() / "node.key", content);
    auto st = loadOrCreateState(tmp.str());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid device key " + (tmp.path() / "node.key").string() +
                                     ": refusing to replace the existing identity");
    EXPECT_EQ(ReadFile(tmp.path() / "node.key"), content);
  }
}

TEST(StateStore, UnreadableFilesAreErrors) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "node.key");  // a directory cannot be read as a key
  auto st = loadOrCreateState(tmp.str());
  ASSERT_FALSE(st);
  // rfind with a start position of 0 tests only whether the message begins with the prefix.
  EXPECT_EQ(st.error().text().rfind("read device key: ", 0), 0u) << st.error().text();

  TempDir tmp2;
  // A first load creates the directory and key, so the failure that follows comes from
  // session.token alone.
  ASSERT_TRUE(loadOrCreateState(tmp2.str()));
  fs::create_directory(tmp2.path() / "session.token");
  auto st2 = loadOrCreateState(tmp2.str());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text().rfind("read state file " + (tmp2.path() / "session.token").string() + ": ", 0), 0u)
      << st2.error().text();
}

TEST(StateStore, Saves) {
  TempDir tmp;
  ASSERT_TRUE(saveNodeID(tmp.str(), "n1"));
  EXPECT_EQ(ReadFile(tmp.path() / "node.id"), "n1");
  ASSERT_TRUE(saveSessionToken(tmp.str(), "t1"));
  ASSERT_TRUE(saveSessionToken(tmp.str(), ""));  // empty leaves the file as it was
  EXPECT_EQ(ReadFile(tmp.path() / "session.token"), "t1");
  // Saving trims whitespace, so the file holds exactly exit-1.
  ASSERT_TRUE(savePreferredExit(tmp.str(), "  exit-1 \n"));
  EXPECT_EQ(ReadFile(tmp.path() / "preferred-exit"), "exit-1");
  // Unlike an empty session token, an empty preferred exit is written, leaving an empty file.
  ASSERT_TRUE(savePreferredExit(tmp.str(), ""));
  EXPECT_EQ(ReadFile(tmp.path() / "preferred-exit"), "");
  EXPECT_EQ(Mode(tmp.path() / "node.id"), 0600u);
}

TEST(StateStore, WriteNewKeyIsExclusive) {
  TempDir tmp;
  std::string path = (tmp.path() / "node.key").string();
  // The second write must fail with kExists and keep the first content.
  ASSERT_TRUE(writeNewKey(path, "first"));
  auto again = writeNewKey(path, "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kExists));
  EXPECT_EQ(ReadFile(path), "first");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
  TempDir tmp;
  fs::path target = tmp.path() / "qmr0.conf";
  ASSERT_TRUE(atomicfile::WriteFile(target.string(), "old"));
  ASSERT_TRUE(atomicfile::WriteFile(target.string(), "new content"));
  EXPECT_EQ(ReadFile(target), "new content");
  // The test expects 0600 on a file written by atomicfile::WriteFile.
  EXPECT_EQ(Mode(target), 0600u);
  // A failing write (the target is a non-empty directory) reports and cleans up.
  fs::create_directories(tmp.path() / "dir" / "x");
  // One target is a non-empty directory and the other lies under a directory that does not exist,
  // so both writes must fail.
  EXPECT_FALSE(atomicfile::WriteFile((tmp.path() / "dir").string(), "data"));
  EXPECT_FALSE(atomicfile::WriteFile((tmp.path() / "missing" / "f").string(), "data"));
  // After the failed writes, no entry whose name contains .tmp- may remain in the test directory.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qmr::daemon
