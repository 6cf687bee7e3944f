/*
 * Picks the configuration directory and constructs the two engine kinds; New gives a RealEngine
 * rooted at ConfigDir.
 */
#include "wgengine/engine.h"

#include <cstdlib>
#include <filesystem>

#include "wgengine/real.h"
#include "wgengine/stub.h"

namespace qmr::wgengine {

std::string ConfigDir() {
  const char* pd = std::getenv("ProgramData");
  std::filesystem::path base;
  // An empty ProgramData counts as unset; a failing temporary-directory lookup falls back to
  // "/tmp".
  if (pd && *pd) {
    base = pd;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return (base / "QuimbrelMesh").string();
}

std::shared_ptr<Engine> New(const base::Logger& log) { return std::make_shared<RealEngine>(log, ConfigDir()); }

std::shared_ptr<Engine> NewStub(const base::Logger& log) { return std::make_shared<StubEngine>(log); }

}  // namespace qmr::wgengine
