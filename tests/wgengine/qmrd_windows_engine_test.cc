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

// The coordinator URL points at a free port that nothing in this test listens on, so qmrd starts
// and stops without receiving a network map.
TEST(QmrdWindowsEngine, UpAtStartDownAtStop) {
  StandIns tools;
  TempDir state, programData;
  Process::Options o;
  // The socket lives inside the temporary state directory, so each run has its own path.
  o.argv = {BinaryPath("qmrd"), "-engine", "windows", "-state", state.str(), "-socket", state.str() + "/qmrd.sock",
            "-coord", "http://127.0.0.1:" + std::to_string(qmr::testing::FreeTcpPort())};
  // Only the stand-ins are on PATH: no real program of those names can run.
  o.env = {{"PATH", tools.PathValue()}, {"ProgramData", programData.str()}};
  // These variables are removed from qmrd's environment so values from the machine running the
  // test do not reach it. Without ProgramFiles, WireGuard can only be found through the PATH given
  // above.
  o.unset_env = {"ProgramFiles", "QMR_COORD", "QMR_AUTHKEY", "QMR_STUN", "QMR_VERIFY_KEY", "QMR_RELAY", "QMR_SOCKET"};
  Process qmrd(o);

  // Waiting on this stderr record makes sure Up finished before the recorded calls are inspected.
  ASSERT_TRUE(qmrd.WaitForStderr("msg=\"wg: interface up\" iface=qmr0")) << qmrd.Stderr();
  // Up only finds the tools; the service is installed by the first network map.
  for (const auto& line : tools.Lines()) EXPECT_FALSE(line.starts_with("wireguard.exe")) << line;

  // Stop returns qmrd's exit status, and 0 means a clean shutdown.
  EXPECT_EQ(qmrd.Stop(), 0) << qmrd.Stderr();
  EXPECT_NE(qmrd.Stderr().find("msg=\"wg: interface down\" iface=qmr0"), std::string::npos) << qmrd.Stderr();
  auto lines = tools.Lines();
  // Down must uninstall the tunnel service exactly once, even though no network map ever installed
  // it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "wireguard.exe /uninstalltunnelservice qmr0"), 1)
      << ::testing::PrintToString(lines);
  // Down also deletes the tunnel config file under ProgramData.
  EXPECT_FALSE(std::filesystem::exists(programData.path() / "QuimbrelMesh" / "qmr0.conf"));
}

// With a coordination server and one other node, the first network map installs the tunnel
// service from a file that lists that node, and stopping removes it again.
TEST(QmrdWindowsEngine, FirstNetworkMapInstallsTheTunnelService) {
  // The coordinator and both nodes are started with the same auth key, so both nodes can register.
  const std::string authKey = "wgengine-e2e-key-0001";
  TempDir coordData;
  const int coordPort = qmr::testing::FreeTcpPort();
  const std::string coordURL = "http://127.0.0.1:" + std::to_string(coordPort);
  Process coord({.argv = {BinaryPath("qmr-coord"), "-listen", "127.0.0.1:" + std::to_string(coordPort), "-data",
                          coordData.str() + "/coord", "-authkey", authKey}});
  ASSERT_TRUE(coord.WaitForStderr("qmr-coord listening")) << coord.Stderr();

  // Both nodes share these flags and differ only in engine, host name, state directory and a free
  // UDP port each.
  auto node = [&](const TempDir& state, const std::string& engine, const std::string& name) {
    Process::Options o;
    o.argv = {BinaryPath("qmrd"), "-engine", engine, "-coord", coordURL, "-authkey", authKey, "-state", state.str(),
              "-hostname", name, "-port", std::to_string(qmr::testing::FreeUdpPort()), "-socket",
              state.str() + "/qmrd.sock"};
    o.unset_env = {"ProgramFiles", "QMR_COORD", "QMR_AUTHKEY", "QMR_STUN", "QMR_VERIFY_KEY", "QMR_RELAY",
                   "QMR_SOCKET"};
    return o;
  };
  TempDir peerState;
  // The peer uses the stub engine, so only the Windows node runs the recorded tools.
  Process peer(node(peerState, "stub", "peer"));
  ASSERT_TRUE(peer.WaitForStderr("qmrd starting")) << peer.Stderr();
  const std::string peerLog = peer.Stderr();
  // The key ends in "=", so the record quotes it.
  const auto at = peerLog.find("pubkey=\"") + 8;
  const std::string peerKey = peerLog.substr(at, peerLog.find('"', at) - at);
  // Forty-four characters is the base64 length of a 32-byte key.
  ASSERT_EQ(peerKey.size(), 44u) << peerLog;

  StandIns tools;
  // This rule answers the physical-route lookup with an interface index and next hop in the
  // index|nexthop form that the lookup script prints.
  tools.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n"});
  TempDir state, programData;
  auto o = node(state, "windows", "win");
  o.env = {{"PATH", tools.PathValue()}, {"ProgramData", programData.str()}};
  Process win(o);
  // peers=1 shows that the first network map reached the Windows engine with the stub node as its
  // one peer.
  ASSERT_TRUE(win.WaitForStderr("msg=\"wg: Windows tunnel service reconfigured\" iface=qmr0 peers=1"))
      << win.Stderr();

  const std::string conf = programData.str() + "/QuimbrelMesh/qmr0.conf";
  const qmr::testing::Invocation* install = nullptr;
  auto calls = tools.Invocations();
  // The loop keeps the last install call in case there is more than one.
  for (const auto& c : calls) {
    if (c.program == "wireguard.exe" && !c.args.empty() && c.args[0] == "/installtunnelservice") install = &c;
  }
  ASSERT_NE(install, nullptr) << ::testing::PrintToString(tools.Lines());
  EXPECT_EQ(install->args, (std::vector<std::string>{"/installtunnelservice", conf}));
  // files holds the config file's contents as they were at the moment of the install call. It is
  // compared below with what is still on disk.
  const std::string doc = install->files.at(conf);
  EXPECT_TRUE(doc.starts_with("[Interface]\nPrivateKey = ")) << doc;
  EXPECT_NE(doc.find("\n[Peer]\nPublicKey = " + peerKey + "\n"), std::string::npos) << doc;
  EXPECT_EQ(qmr::testing::ReadFile(conf), doc);

  EXPECT_EQ(win.Stop(), 0) << win.Stderr();
  // The uninstall is the last program call at stop, and the config file is gone afterwards.
  EXPECT_EQ(tools.Lines().back(), "wireguard.exe /uninstalltunnelservice qmr0");
  EXPECT_FALSE(std::filesystem::exists(conf));
}

TEST(QmrdWindowsEngine, MissingWireGuardStopsTheStart) {
  // Only these three tools exist on PATH, and ProgramFiles is unset below, so the lookup for
  // wireguard.exe cannot succeed.
  StandIns tools({"wg.exe", "powershell.exe", "icacls.exe"});
  TempDir state, programData;
  Process::Options o;
  o.argv = {BinaryPath("qmrd"), "-engine", "windows", "-state", state.str(), "-socket", state.str() + "/qmrd.sock",
            "-coord", "http://127.0.0.1:" + std::to_string(qmr::testing::FreeTcpPort())};
  o.env = {{"PATH", tools.PathValue()}, {"ProgramData", programData.str()}};
  o.unset_env = {"ProgramFiles", "QMR_COORD", "QMR_AUTHKEY", "QMR_STUN", "QMR_VERIFY_KEY", "QMR_RELAY", "QMR_SOCKET"};
  // RunProgram waits for qmrd to exit, so the check here is on its exit status and stderr.
  auto r = qmr::testing::RunProgram(o);
  EXPECT_EQ(r.status, 1) << r.err;
  // The record escapes the backslash, so the path shows two backslashes in stderr, where the error
  // text itself has one.
  EXPECT_NE(r.err.find("wireguard.exe was not found in PATH or Program Files\\\\WireGuard"), std::string::npos)
      << r.err;
}

}  // namespace
