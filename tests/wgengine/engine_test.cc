/*
 * Checks that ConfigDir is a subdirectory of the ProgramData environment variable, or of the
 * system temporary directory when ProgramData is empty or unset. It also checks that New returns
 * an engine exposing the listed capabilities without creating that directory.
 */
#include "wgengine/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/support.h"
#include "tests/wgengine/fixtures.h"

namespace qmr::wgengine {
namespace {

TEST(NewTest, ConfigDirFollowsProgramDataElseTheTemporaryDirectory) {
  qmr::testing::TempDir dir;
  ::setenv("ProgramData", dir.str().c_str(), 1);
  EXPECT_EQ(ConfigDir(), dir.str() + "/QuimbrelMesh");

  auto engine = New(testing::LogCapture().logger());
  ASSERT_NE(engine, nullptr);
  // The Windows engine offers every capability, and is down with nothing created yet.
  ASSERT_NE(As<InterfaceNamer>(engine), nullptr);
  EXPECT_EQ(As<InterfaceNamer>(engine)->InterfaceName(), "");
  ASSERT_NE(As<ExitHandshakeGater>(engine), nullptr);
  EXPECT_TRUE(As<ExitHandshakeGater>(engine)->RequiresExitHandshake());
  ASSERT_NE(As<DataPlaneRecoverer>(engine), nullptr);
  EXPECT_FALSE(As<DataPlaneRecoverer>(engine)->DataPlaneRecoveryEnabled());
  ASSERT_NE(As<PeerStatsReporter>(engine), nullptr);
  // Building the engine and querying its capabilities does not create the config directory on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "QuimbrelMesh"));

  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(ConfigDir(), (std::filesystem::temp_directory_path() / "QuimbrelMesh").string());
  ::unsetenv("ProgramData");
  EXPECT_EQ(ConfigDir(), (std::filesystem::temp_directory_path() / "QuimbrelMesh").string());
}

}  // namespace
}  // namespace qmr::wgengine
