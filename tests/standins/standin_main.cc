// The stand-in program: "qmr-standin <name> <state dir> <arguments...>". It records the
// call and answers as the first matching scripted rule says (see standins.h).
#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "standins/store.h"

int main(int argc, char** argv) {
  using namespace qmr::testing;
  if (argc < 3) {
    std::fputs("usage: qmr-standin <name> <state dir> [arguments...]\n", stderr);
    return 125;
  }
  try {
    Invocation inv;
    inv.program = argv[1];
    std::string dir = argv[2];
    for (int i = 3; i < argc; ++i) {
      inv.args.emplace_back(argv[i]);
      struct stat st;
      if (::stat(argv[i], &st) == 0 && S_ISREG(st.st_mode)) inv.files[argv[i]] = ReadFile(argv[i]);
    }
    Answer answer;
    {
      standin::DirLock lock(dir);
      standin::AppendInvocation(dir, inv);
      answer = standin::TakeAnswer(dir, inv.program, inv.args);
    }
    std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
    std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return answer.exit;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmr-standin: %s\n", e.what());
    return 125;
  }
}
