// Runs qmrd with the Windows engine against the recording stand-ins: the tunnel engine
// comes up at start and goes down again at stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "standins/standins.h"
#include "support/support.h"

namespace {

using qmr::testing::BinaryPath;
using qmr::testing::Process;
using qmr::testing::StandIns;
using qmr::testing::TempDir;

TEST(QmrdWindowsEngine, UpAtStartDownAtStop) {
  StandIns tools;
  TempDir state, programData;
  Process::Options o;
  o.argv = {BinaryPath("qmrd"), "-engine", "windows", "-state", state.str(), "-socket", state.str() + "/qmrd.sock",
            "-coord", "http://127.0.0.1:" + std::to_string(qmr::testing::FreeTcpPort())};
  // Only the stand-ins are on PATH: no real program of those names can run.
  o.env = {{"PATH", tools.PathValue()}, {"ProgramData", programData.str()}};
  o.unset_env = {"ProgramFiles", "QMR_COORD", "QMR_AUTHKEY", "QMR_STUN", "QMR_VERIFY_KEY", "QMR_RELAY", "QMR_SOCKET"};
  Process qmrd(o);

  ASSERT_TRUE(qmrd.WaitForStderr("msg=\"wg: interface up\" iface=qmr0")) << qmrd.Stderr();
  // Up only finds the tools; the service is installed by the first network map.
  for (const auto& line : tools.Lines()) EXPECT_FALSE(line.starts_with("wireguard.exe")) << line;

  EXPECT_EQ(qmrd.Stop(), 0) << qmrd.Stderr();
  EXPECT_NE(qmrd.Stderr().find("msg=\"wg: interface down\" iface=qmr0"), std::string::npos) << qmrd.Stderr();
  auto lines = tools.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "wireguard.exe /uninstalltunnelservice qmr0"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(std::filesystem::exists(programData.path() / "QuimbrelMesh" / "qmr0.conf"));
}

TEST(QmrdWindowsEngine, MissingWireGuardStopsTheStart) {
  StandIns tools({"wg.exe", "powershell.exe", "icacls.exe"});
  TempDir state, programData;
  Process::Options o;
  o.argv = {BinaryPath("qmrd"), "-engine", "windows", "-state", state.str(), "-socket", state.str() + "/qmrd.sock",
            "-coord", "http://127.0.0.1:" + std::to_string(qmr::testing::FreeTcpPort())};
  o.env = {{"PATH", tools.PathValue()}, {"ProgramData", programData.str()}};
  o.unset_env = {"ProgramFiles", "QMR_COORD", "QMR_AUTHKEY", "QMR_STUN", "QMR_VERIFY_KEY", "QMR_RELAY", "QMR_SOCKET"};
  auto r = qmr::testing::RunProgram(o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("wireguard.exe was not found in PATH or Program Files\\\\WireGuard"), std::string::npos)
      << r.err;
}

}  // namespace
