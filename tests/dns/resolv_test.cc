#include "dns/resolv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "standins/standins.h"
#include "support/support.h"

namespace qmr::dns {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(ParseWindowsDNSUpstreams, SkipsUnusableAndRepeatedAddresses) {
  std::string out =
      "0.0.0.0\r\n127.0.0.1\r\n::1\r\n192.0.2.53\r\n2001:db8::53\r\n192.0.2.53\r\nnot-an-address\r\n"
      "fec0:0:0:ffff::1%1\r\n::\r\n  10.0.0.1  \r\n";
  EXPECT_EQ(parseWindowsDNSUpstreams(out),
            (Strings{"192.0.2.53:53", "[2001:db8::53]:53", "[fec0:0:0:ffff::1%1]:53", "10.0.0.1:53"}));
  EXPECT_TRUE(parseWindowsDNSUpstreams("").empty());
}

TEST(ParseResolvConfUpstreams, NameserverLinesOnly) {
  std::string text =
      "# nameserver 192.0.2.99\n"
      "search example.com\n"
      "nameserver 192.0.2.1\n"
      "  nameserver\t2001:db8::1 \n"
      "nameserver 127.0.0.53\n"
      "nameserver 192.0.2.1\n"
      "nameserver bogus\n"
      "nameserver 0.0.0.0\n"
      "nameserver\n"
      "options edns0\n";
  EXPECT_EQ(parseResolvConfUpstreams(text), (Strings{"192.0.2.1:53", "[2001:db8::1]:53", "127.0.0.53:53"}));
}

// Bare IPv4 addresses and host names gain ":53", while an explicit port is kept. IPv6 is
// bracketed, and a bracketed address without a port also gains ":53".
TEST(NormalizeResolver, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"[2001:db8::53]", "[2001:db8::53]:53"},
      {"fe80::1%eth0", "[fe80::1%eth0]:53"},
      {"dns.example", "dns.example:53"},
      {"dns.example:853", "dns.example:853"},
  };
  // Streaming c.in makes a failed case name the input that produced it.
  for (const auto& c : cases) EXPECT_EQ(normalizeResolver(c.in), c.want) << c.in;
}

// An unaccepted profile name yields an error, not a null resolver, and the message quotes the
// name.
TEST(NewSystemResolver, UnknownProfile) {
  auto r = NewSystemResolver({.profile = "macos"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dns: unknown resolver profile \"macos\"");
}

class WindowsResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    standins.PutFirstOnPath();
    auto r = NewSystemResolver({.profile = "windows"});
    ASSERT_TRUE(r);
    resolver = std::move(*r);
  }
  qmr::testing::StandIns standins;
  std::unique_ptr<SystemResolver> resolver;
};

// The output is filtered like parseWindowsDNSUpstreams: the loopback address and the repeat
// vanish. Exactly one program run is expected, and the script queries both families and skips the
// qmr0 interface.
TEST_F(WindowsResolver, CurrentUpstreamsRunsPowerShell) {
  standins.On("powershell.exe", {"Get-DnsClientServerAddress"},
              {.out = "192.0.2.53\r\n127.0.0.1\r\n2001:db8::53\r\n192.0.2.53\r\n"});
  EXPECT_EQ(resolver->CurrentUpstreams(), (Strings{"192.0.2.53:53", "[2001:db8::53]:53"}));
  auto calls = standins.Invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "powershell.exe");
  EXPECT_EQ(calls[0].args.size(), 4u);
  EXPECT_EQ(calls[0].Script(),
            "$ErrorActionPreference = 'Stop'\n"
            "Get-DnsClientServerAddress -AddressFamily IPv4,IPv6 |\n"
            "  Where-Object { $_.InterfaceAlias -ne 'qmr0' } |\n"
            "  ForEach-Object { $_.ServerAddresses }");
}

TEST_F(WindowsResolver, FailuresGiveNoUpstreams) {
  // A nonzero exit counts as failure even though stdout held an address, so no partial list comes
  // back.
  standins.On("powershell.exe", {}, {.out = "192.0.2.53\n", .err = "Get-DnsClientServerAddress: failed", .exit = 1});
  EXPECT_TRUE(resolver->CurrentUpstreams().empty());

  // PowerShell missing altogether.
  qmr::testing::StandIns others({"wg.exe"});
  others.PutFirstOnPath();
  EXPECT_TRUE(resolver->CurrentUpstreams().empty());
}

// On this profile all three operations report success without running any program.
TEST_F(WindowsResolver, InstallRestoreAndFlushChangeNothing) {
  EXPECT_TRUE(resolver->Install("100.100.100.100"));
  EXPECT_TRUE(resolver->FlushCache());
  EXPECT_TRUE(resolver->Restore());
  EXPECT_TRUE(standins.Invocations().empty());
}

// Log sink for resolvers and servers. The mutex guards lines for both the logging callback and
// All, since logging may happen on another thread. Debug level means debug lines are captured too.
struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger{[this](std::string_view l) {
                        std::lock_guard lock(mu);
                        lines.emplace_back(l);
                      },
                      base::Level::kDebug};
  std::string All() {
    std::lock_guard lock(mu);
    return base::Join(lines, "\n");
  }
};

class LinuxResolver : public ::testing::Test {
 protected:
  // Holds a comment, a search line, two nameservers and an options line. Tests can then see which
  // lines Install keeps and check that Restore brings the file back byte for byte.
  const std::string original = "# from the network manager\nsearch corp.example\nnameserver 192.0.2.1\n"
                               "nameserver 2001:db8::1\noptions edns0 rotate\n";
  void SetUp() override {
    path = dir.str() + "/resolv.conf";
    qmr::testing::WriteFile(path, original);
    ::chmod(path.c_str(), 0644);
  }
  // On failure the EXPECT prints the error text and the caller gets nullptr.
  std::unique_ptr<SystemResolver> Make() {
    auto r = NewSystemResolver({.profile = "linux", .resolv_conf = path, .logger = log.logger});
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }
  std::string Read() { return qmr::testing::ReadFile(path); }
  // Install keeps the original under this name, and it must exist only while installed.
  std::string backup() const { return path + ".qmr-orig"; }

  qmr::testing::TempDir dir;
  std::string path;
  CapturedLog log;
};

TEST_F(LinuxResolver, InstallAndRestore) {
  auto r = Make();
  EXPECT_EQ(r->CurrentUpstreams(), (Strings{"192.0.2.1:53", "[2001:db8::1]:53"}));
  struct stat before;
  // The inode is recorded before Install so the test can show that Restore brings back the same
  // file rather than a new one.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(r->Install("127.0.0.1"));
  std::string installed = Read();
  // Install swaps the nameserver lines for the given address but keeps the search and options
  // lines.
  EXPECT_NE(installed.find("\nnameserver 127.0.0.1\n"), std::string::npos) << installed;
  EXPECT_NE(installed.find("search corp.example\n"), std::string::npos);
  EXPECT_NE(installed.find("options edns0 rotate\n"), std::string::npos);
  EXPECT_EQ(installed.find("192.0.2.1"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by every resolving process
  EXPECT_EQ(qmr::testing::ReadFile(backup()), original);
  // The machine's own resolvers are still known while installed.
  EXPECT_EQ(r->CurrentUpstreams(), (Strings{"192.0.2.1:53", "[2001:db8::1]:53"}));

  // A second install keeps the original, not the file written by the first.
  ASSERT_TRUE(r->Install("::1"));
  EXPECT_NE(Read().find("nameserver ::1\n"), std::string::npos);
  EXPECT_EQ(qmr::testing::ReadFile(backup()), original);

  ASSERT_TRUE(r->Restore());
  EXPECT_EQ(Read(), original);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before.st_ino);  // the very same file is back
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(r->Restore());  // nothing left to restore
  EXPECT_EQ(Read(), original);
}

// resolv.conf is turned into a symlink to a separate file. Install replaces the link with a
// regular file and leaves the target alone. Restore recreates the link with the same target.
TEST_F(LinuxResolver, SymbolicLinkComesBack) {
  std::string target = dir.str() + "/stub-resolv.conf";
  fs::rename(path, target);
  fs::create_symlink(target, path);
  auto r = Make();
  ASSERT_TRUE(r->Install("127.0.0.1"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(qmr::testing::ReadFile(target), original);  // the link's target is untouched
  ASSERT_TRUE(r->Restore());
  ASSERT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), target);
}

// The first resolver is destroyed without Restore, leaving the modified file and its backup
// behind. Building a new resolver on the same path puts the original back and deletes the backup,
// with no Restore call.
TEST_F(LinuxResolver, NextStartRestoresAfterACrash) {
  {
    auto r = Make();
    ASSERT_TRUE(r->Install("127.0.0.1"));
    // The process dies here: no Restore.
  }
  EXPECT_NE(Read(), original);
  auto r = Make();
  EXPECT_EQ(Read(), original);
  EXPECT_FALSE(fs::exists(backup()));
  // The recovery is logged, which is why the fixture passes its captured logger to every Make.
  EXPECT_NE(log.All().find("resolver file restored after an unclean stop"), std::string::npos) << log.All();
  EXPECT_EQ(r->CurrentUpstreams(), (Strings{"192.0.2.1:53", "[2001:db8::1]:53"}));
}

TEST_F(LinuxResolver, Errors) {
  auto r = Make();
  // Only an address can go into the file: no host names, no extra lines.
  for (std::string_view bad : {"localhost", "127.0.0.1\nnameserver 192.0.2.66", ""}) {
    EXPECT_FALSE(r->Install(bad)) << bad;
  }
  // Rejected addresses leave the file unchanged and create no backup, so the rejection comes
  // before any file is touched.
  EXPECT_EQ(Read(), original);
  EXPECT_FALSE(fs::exists(backup()));

  // With the file removed, Install fails at the step that keeps the original, and CurrentUpstreams
  // finds nothing to read.
  fs::remove(path);
  auto err = r->Install("127.0.0.1");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text().find("dns: keep original resolver file"), std::string::npos) << err.error().text();
  EXPECT_TRUE(r->CurrentUpstreams().empty());
}

// The stub profile reports success everywhere, and its only visible effect is a log line carrying
// the address given to Install.
TEST(StubResolver, ChangesNothingAndLogs) {
  CapturedLog log;
  auto r = NewSystemResolver({.profile = "stub", .logger = log.logger});
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->CurrentUpstreams().empty());
  EXPECT_TRUE((*r)->Install("127.0.0.1"));
  EXPECT_TRUE((*r)->FlushCache());
  EXPECT_TRUE((*r)->Restore());
  std::string all = log.All();
  EXPECT_NE(all.find("server=127.0.0.1"), std::string::npos) << all;
}

}  // namespace
}  // namespace qmr::dns
