// The qmr command line: commands, their texts and exit statuses. Every command talks to
// the daemon through the local API client; nothing here touches the network itself.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/status.h"
#include "i18n/i18n.h"

namespace qmr::cli {

// Exit statuses of the client.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using Getenv = std::function<std::string(std::string_view name)>;

// pickLocale gives the first non-empty of QMR_LANG, LC_ALL, LC_MESSAGES and LANG, else "en".
std::string pickLocale(const Getenv& getenv);
// defaultSocket gives QMR_SOCKET when set, else the platform's default.
std::string defaultSocket(const Getenv& getenv);
// hasFlag reports whether one of `args` is exactly `flag`.
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// statusText renders the status for people (lines, then the peer table).
std::string statusText(const daemon::Status& st, const i18n::Printer& p);
// exitTable renders the exit nodes of the status, marking the one in use.
std::string exitTable(const daemon::Status& st, const i18n::Printer& p);

struct Invocation {
  std::vector<std::string> args;  // without the program name
  std::string socket;
  const i18n::Printer* printer;
  std::ostream* out;
  std::ostream* err;
};

// Run carries out one command line and gives the exit status.
int Run(const Invocation& inv);

}  // namespace qmr::cli
