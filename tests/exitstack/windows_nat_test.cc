#include "exitstack/nat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/standins.h"

namespace qmr::exitstack {
namespace {

// Expected enable script for interface "it's", with its quote doubled. It first removes any NAT
// with the same name; if New-NetNat fails, it turns forwarding back off and rethrows.
const char kEnableFor[] =
    "$ErrorActionPreference = 'Stop'\n"
    "$adapter = Get-NetAdapter -Name 'it''s' -ErrorAction Stop\n"
    "Set-NetIPInterface -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -Forwarding Enabled\n"
    "Get-NetNat -Name 'QuimbrelMesh' -ErrorAction SilentlyContinue | Remove-NetNat -Confirm:$false\n"
    "try {\n"
    "  New-NetNat -Name 'QuimbrelMesh' -InternalIPInterfaceAddressPrefix '100.64.0.0/10' | Out-Null\n"
    "} catch {\n"
    "  Set-NetIPInterface -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -Forwarding Disabled "
    "-ErrorAction SilentlyContinue\n"
    "  throw\n"
    "}\n";

// Expected disable script: it removes the NAT first, then turns forwarding off only if the adapter
// still exists, ignoring errors on both.
const char kDisableFor[] =
    "$ErrorActionPreference = 'Stop'\n"
    "Get-NetNat -Name 'QuimbrelMesh' -ErrorAction SilentlyContinue | Remove-NetNat -Confirm:$false\n"
    "$adapter = Get-NetAdapter -Name 'it''s' -ErrorAction SilentlyContinue\n"
    "if ($adapter -ne $null) {\n"
    "  Set-NetIPInterface -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -Forwarding Disabled "
    "-ErrorAction SilentlyContinue\n"
    "}\n";

TEST(ScriptTest, QuotesAreDoubledInEveryValue) {
  EXPECT_EQ(psSingleQuote("it's"), "it''s");
  // Each quote is doubled, so two quotes become four.
  EXPECT_EQ(psSingleQuote("''"), "''''");
  EXPECT_EQ(windowsNATEnableScript("100.64.0.0/10", "it's"), kEnableFor);
  EXPECT_EQ(windowsNATDisableScript("it's"), kDisableFor);
}

class WindowsNATTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.PutFirstOnPath(); }
  base::Logger logger() {
    return base::Logger([this](std::string_view l) { lines_.emplace_back(l); }, base::Level::kInfo);
  }
  testing::StandIns tools_;
  std::vector<std::string> lines_;
};

TEST_F(WindowsNATTest, EnableThenDisableRunTheScriptsThroughPowerShell) {
  auto nat = New(logger());
  ASSERT_TRUE(nat->Enable("100.64.0.0/10", "it's"));
  ASSERT_TRUE(nat->Disable());
  auto calls = tools_.Invocations();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.program, "powershell.exe");
    // Three fixed flags, then the whole script as the fourth argument.
    ASSERT_EQ(c.args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  }
  EXPECT_EQ(calls[0].Script(), kEnableFor);
  EXPECT_EQ(calls[1].Script(), kDisableFor);
  // Only Enable writes a record at info level; Disable writes none.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"exit NAT enabled (Windows/WinNAT)\""), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("meshCIDR=100.64.0.0/10"), std::string::npos) << lines_[0];
}

TEST_F(WindowsNATTest, DisableWithoutEnableRunsNothing) {
  auto nat = New(logger());
  ASSERT_TRUE(nat->Disable());
  ASSERT_TRUE(nat->Enable("100.64.0.0/10", "qmr0"));
  ASSERT_TRUE(nat->Disable());
  ASSERT_TRUE(nat->Disable());  // the second one has nothing left to undo
  // The first Disable ran nothing, so only the Enable and the second Disable reached PowerShell.
  EXPECT_EQ(tools_.Invocations().size(), 2u);
}

TEST_F(WindowsNATTest, FailedEnableKeepsTheEarlierInterfaceAndReportsTheOutput) {
  auto nat = New(logger());
  ASSERT_TRUE(nat->Enable("100.64.0.0/10", "first"));
  // Makes the next PowerShell call whose arguments contain New-NetNat write to both streams and
  // exit with status 1.
  tools_.On("powershell.exe", {"New-NetNat"}, {.out = "partial\n", .err = "New-NetNat : denied\n", .exit = 1}, 1);
  auto s = nat->Enable("100.64.0.0/10", "second");
  ASSERT_FALSE(s);
  // The error names the command and its arguments, followed by the status and stderr.
  EXPECT_TRUE(s.error().text().starts_with("exitstack: enable Windows NAT: powershell.exe [-NoProfile "
                                           "-NonInteractive -Command $ErrorActionPreference"))
      << s.error().text();
  EXPECT_NE(s.error().text().find("]: exit status 1: "), std::string::npos) << s.error().text();
  EXPECT_NE(s.error().text().find("New-NetNat : denied\n"), std::string::npos) << s.error().text();

  ASSERT_TRUE(nat->Disable());
  auto calls = tools_.Invocations();
  ASSERT_EQ(calls.size(), 3u);
  // The failed Enable did not replace "first", so Disable still targets it.
  EXPECT_NE(calls[2].Script().find("Get-NetAdapter -Name 'first'"), std::string::npos);
}

TEST_F(WindowsNATTest, FailedDisableIsReportedAndNotRepeated) {
  auto nat = New(logger());
  ASSERT_TRUE(nat->Enable("100.64.0.0/10", "qmr0"));
  // Every later Remove-NetNat call fails with status 2 and "boom" on stderr.
  tools_.On("powershell.exe", {"Remove-NetNat"}, {.err = "boom", .exit = 2});
  auto s = nat->Disable();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("exitstack: disable Windows NAT: powershell.exe [")) << s.error().text();
  // The failed Disable still cleared what it remembered, so the retry succeeds without running
  // anything.
  ASSERT_TRUE(nat->Disable());
  EXPECT_EQ(tools_.Invocations().size(), 2u);
}

TEST(ShTest, MissingProgramIsAnError) {
  testing::StandIns none(std::vector<std::string>{});
  none.PutFirstOnPath();
  auto s = sh("powershell.exe", {"-Command", "x"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("powershell.exe [-Command x]: ")) << s.error().text();
}

}  // namespace
}  // namespace qmr::exitstack
