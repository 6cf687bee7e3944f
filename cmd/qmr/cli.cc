/*
 * Implements the qmr command line: Run takes the first argument as a command word, finds it in
 * kCommands and hands the remaining arguments to that handler. Handlers talk to the daemon through
 * the daemon client calls over the socket in the Invocation, write to its out or err stream, and
 * return one of the kExit codes. statusText and exitTable turn a daemon::Status into translated
 * lines and a tab-separated Table. pickLocale and defaultSocket read settings through an injected
 * getenv rather than the process environment.
 */
#include "cli.h"

#include <span>

#include "base/json_indent.h"
#include "base/strings.h"
#include "daemon/client.h"
#include "daemon/socketpath.h"
#include "table.h"

namespace qmr::cli {
namespace {

constexpr std::string_view kVersion = "qmr (Quimbrel Mesh) — M1 dev build";
constexpr std::string_view kExitUsageText =
    "usage:\n"
    "  qmr exit list            list available exit nodes\n"
    "  qmr exit use <name>      route all traffic through an exit node\n"
    "  qmr exit clear           resume direct egress\n";
constexpr std::string_view kExitUseUsage = "usage: qmr exit use <name|mesh-ip>\n";
constexpr std::string_view kDNSUsage =
    "usage: qmr dns <name>   resolve a VerirAZO name (e.g. laptop.alice.qmr.internal)\n";

using Args = std::span<const std::string>;  // the arguments after the command word

int cmdStatus(const Invocation& inv, Args args);
int cmdExit(const Invocation& inv, Args args);
int cmdDNS(const Invocation& inv, Args args);
int cmdVersion(const Invocation& inv, Args args);
int cmdHelp(const Invocation& inv, Args args);

// An entry with an empty synopsis can still be run but is left out of the usage text.
struct Command {
  std::string_view name;
  int (*run)(const Invocation&, Args);
  std::string_view synopsis;  // shown in the usage text when not empty
  std::string_view help;
};

// The order sets both the order of the usage lines and the order of matching; the first name equal
// to the word wins.
constexpr Command kCommands[] = {
    {"status", cmdStatus, "status [--json]", "show mesh state and peers"},
    {"exit", cmdExit, "exit list", "list available exit nodes"},
    {"dns", cmdDNS, "", ""},
    {"version", cmdVersion, "version", "print version"},
    {"help", cmdHelp, "", ""},
    {"-h", cmdHelp, "", ""},
    {"--help", cmdHelp, "", ""},
};

std::string usage() {
  std::string out = "qmr — Quimbrel Mesh CLI\n\nUsage:\n";
  for (const auto& c : kCommands) {
    if (c.synopsis.empty()) continue;
    std::string line = "  qmr " + std::string(c.synopsis);
    // Pads each line to column 26; for example, "  qmr status [--json]" is 21 characters and gets
    // 5 spaces, while a longer line gets one.
    line.append(line.size() < 26 ? 26 - line.size() : 1, ' ');
    out += line + std::string(c.help) + "\n";
  }
  out += "\nThe daemon (qmrd) must be running. Socket: $QMR_SOCKET or <config>/qmrnet/qmrd.sock\n";
  return out;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

int cmdStatus(const Invocation& inv, Args args) {
  auto st = daemon::FetchStatus(inv.socket);
  if (!st) {
    *inv.err << "qmr: cannot reach qmrd at " << inv.socket << ": " << st.error().text() << "\n"
             << "is the daemon running? start it with: qmrd\n";
    return kExitFailed;
  }
  // The flag is found anywhere among the arguments; the span is copied into a vector for hasFlag.
  if (hasFlag(std::vector<std::string>(args.begin(), args.end()), "--json")) {
    *inv.out << base::json::Indent(daemon::ToJSON(*st)) << "\n";
  } else {
    *inv.out << statusText(*st, *inv.printer);
  }
  return kExitOK;
}

int exitList(const Invocation& inv) {
  auto st = daemon::FetchStatus(inv.socket);
  if (!st) {
    *inv.err << "qmr: cannot reach qmrd: " << st.error().text() << "\n";
    return kExitFailed;
  }
  *inv.out << exitTable(*st, *inv.printer);
  return kExitOK;
}

int cmdExit(const Invocation& inv, Args args) {
  // No argument leaves `sub` empty, which matches no branch and ends in the usage text.
  std::string_view sub = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (sub == "list") return exitList(inv);
  if (sub == "use") {
    if (args.size() < 2) {
      *inv.err << kExitUseUsage;
      return kExitUsage;
    }
    if (auto s = daemon::UseExit(inv.socket, args[1]); !s) {
      *inv.err << "qmr: " << s.error().text() << "\n";
      return kExitFailed;
    }
    *inv.out << inv.printer->T("exit.using", {{"name", args[1]}}) << "\n";
    return kExitOK;
  }
  // "none" is accepted as a synonym for "clear".
  if (sub == "clear" || sub == "none") {
    if (auto s = daemon::ClearExit(inv.socket); !s) {
      *inv.err << "qmr: " << s.error().text() << "\n";
      return kExitFailed;
    }
    *inv.out << inv.printer->T("exit.cleared") << "\n";
    return kExitOK;
  }
  *inv.err << kExitUsageText;
  return kExitUsage;
}

int cmdDNS(const Invocation& inv, Args args) {
  if (args.empty()) {
    *inv.err << kDNSUsage;
    return kExitUsage;
  }
  auto ip = daemon::Resolve(inv.socket, args[0]);
  if (!ip) {
    *inv.err << "qmr: " << ip.error().text() << "\n";
    return kExitFailed;
  }
  *inv.out << *ip << "\n";
  return kExitOK;
}

int cmdVersion(const Invocation& inv, Args) {
  *inv.out << kVersion << "\n";
  return kExitOK;
}

// Help goes to the error stream but exits with kExitOK.
int cmdHelp(const Invocation& inv, Args) {
  *inv.err << usage();
  return kExitOK;
}

}  // namespace

// The first non-empty variable, in this order, wins, and its value is returned unchanged; for
// example, an empty LC_ALL and a LANG of "de_DE.UTF-8" give "de_DE.UTF-8". If all are empty, the
// result is "en".
std::string pickLocale(const Getenv& getenv) {
  for (const char* name : {"QMR_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = getenv(name); !v.empty()) return v;
  }
  return "en";
}

// An empty QMR_SOCKET counts as unset.
std::string defaultSocket(const Getenv& getenv) {
  if (auto v = getenv("QMR_SOCKET"); !v.empty()) return v;
  return daemon::DefaultSocketPath();
}

// Only an exact match counts; "--json=1" does not match "--json".
bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

std::string statusText(const daemon::Status& st, const i18n::Printer& p) {
  std::string out;
  auto line = [&](std::string text) { out += text + "\n"; };
  line(p.T("status.state", {{"state", st.State}}));
  line(p.T("status.coord", {{"coord", st.CoordURL}}));
  if (!st.Self.MeshIP.empty()) {
    line(p.T("status.self", {{"ip", st.Self.MeshIP}, {"name", st.Self.Name}, {"key", st.Self.KeyShort}}));
  }
  line(st.ActiveExit.empty() ? p.T("status.exit.none") : p.T("status.exit.active", {{"name", st.ActiveExit}}));
  line(p.T(st.KillSwitch ? "status.killswitch.armed" : "status.killswitch.off"));
  if (!st.DNS.empty()) line(p.T("status.dns", {{"resolver", st.DNS}}));
  // An absent peer list and an empty one both count as 0.
  const size_t count = st.Peers ? st.Peers->size() : 0;
  line(p.T("status.netmap", {{"version", st.Version}, {"count", static_cast<int64_t>(count)}}));
  line("");
  // With no peers, the status ends with a message instead of a table.
  if (count == 0) {
    line(p.T("status.nopeers"));
    return out;
  }
  Table t;
  t.Row("MESH IP\tNAME\tROLE\tPATH\tONLINE\tKEY");
  for (const auto& peer : *st.Peers) {
    t.Row(base::Join({peer.MeshIP, peer.Name, peer.Role, peer.PathType, yesNo(peer.Online), peer.KeyShort}, "\t"));
  }
  return out + t.Render();
}

std::string exitTable(const daemon::Status& st, const i18n::Printer& p) {
  Table t;
  t.Row("MESH IP\tNAME\tONLINE\tACTIVE");
  bool any = false;
  // value_or returns a copy, so an absent peer list iterates an empty vector.
  for (const auto& peer : st.Peers.value_or(std::vector<daemon::PeerStatus>{})) {
    if (peer.Role != "exit") continue;
    any = true;
    // The active exit is matched by name.
    std::string mark = peer.Name == st.ActiveExit ? "← in use" : "";
    t.Row(base::Join({peer.MeshIP, peer.Name, yesNo(peer.Online), mark}, "\t"));
  }
  std::string out = t.Render();
  // The header row is always rendered; when no peer has the exit role, the message follows it.
  if (!any) out += p.T("exit.none") + "\n";
  return out;
}

int Run(const Invocation& inv) {
  if (inv.args.empty()) {
    *inv.err << usage();
    return kExitUsage;
  }
  const std::string& word = inv.args[0];
  // subspan(1) is reached only after the empty check above.
  Args rest = Args(inv.args).subspan(1);
  for (const auto& c : kCommands) {
    if (c.name == word) return c.run(inv, rest);
  }
  *inv.err << "qmr: unknown command " << base::Quote(word) << "\n\n" << usage();
  return kExitUsage;
}

}  // namespace qmr::cli
