// Folder roots: the fixed folders and every derived path.
#include "files/roots.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

// Checks the derived paths against expected ones written out by hand. The first test puts the four
// bases in a temporary folder, so it runs alike on every platform and can also show that asking
// for paths creates nothing. The second checks the real base folders of a till and, on Windows,
// the full spelling of paths derived from them.
TEST(Roots, DerivesEveryPathFromOneBaseFolder) {
  TempDir dir;
  const fs::path base = dir.path();
  // Each base has its own name, so a path built on the wrong one fails the comparison.
  Roots roots{base / "pf", base / "pd", base / "users", base / "scale"};
  const fs::path deploy = base / "pd" / "Orvanta" / "deploy";
  // The cache versions cover one plus, several (1+2+3 becomes 1_2_3) and none, and show that dots
  // and hyphens stay.
  const std::pair<fs::path, fs::path> cases[] = {
      {roots.maker_data(), base / "pd" / "Orvanta"},
      {roots.deploy_dir(), deploy},
      {roots.lock_file(), deploy / "lock"},
      {roots.history_file(), deploy / "history.jsonl"},
      {roots.cache("gateway", "2.0.1+7"), deploy / "cache" / "gateway" / "2.0.1_7"},
      {roots.cache("startup", "1+2+3"), deploy / "cache" / "startup" / "1_2_3"},
      {roots.cache("uv", "0.4.1"), deploy / "cache" / "uv" / "0.4.1"},
      {roots.cache("bridge", "1.0-rc.1+build.5"), deploy / "cache" / "bridge" / "1.0-rc.1_build.5"},
      {roots.staging("uv"), base / "pf" / "Orvanta" / "staging" / "uv"},
      {roots.staging("startup"), base / "pf" / "Orvanta" / "staging" / "startup"},
      {roots.uv(), base / "pf" / "Orvanta" / "uv" / "uv.exe"},
      {roots.startup_folder(), base / "users" / "wintec" / "AppData" / "Roaming" / "Microsoft" /
                                   "Windows" / "Start Menu" / "Programs" / "Startup"},
      {roots.desktop(), base / "users" / "wintec" / "Desktop"},
  };
  // Compared as paths, so on Windows either kind of slash matches.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(roots.lock_file().filename(), "lock");
  EXPECT_FALSE(roots.lock_file().has_extension());
  // Paths only: nothing is created.
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 0);
}

TEST(Roots, TheTillsFixedFolders) {
  Roots roots = Roots::windows();
  EXPECT_EQ(display(roots.program_files), "C:\\Program Files");
  EXPECT_EQ(display(roots.program_data), "C:\\ProgramData");
  EXPECT_EQ(display(roots.users), "C:\\Users");
  EXPECT_EQ(display(roots.scale_dir), "D:\\WintecWaagen");
#ifdef _WIN32
  // Windows only: elsewhere the parts are joined with a forward slash, and these texts would not
  // match.
  const std::pair<fs::path, const char*> cases[] = {
      {roots.deploy_dir(), "C:\\ProgramData\\Orvanta\\deploy"},
      {roots.lock_file(), "C:\\ProgramData\\Orvanta\\deploy\\lock"},
      {roots.cache("gateway", "2.0.1+7"),
       "C:\\ProgramData\\Orvanta\\deploy\\cache\\gateway\\2.0.1_7"},
      {roots.staging("startup"), "C:\\Program Files\\Orvanta\\staging\\startup"},
      {roots.uv(), "C:\\Program Files\\Orvanta\\uv\\uv.exe"},
      {roots.startup_folder(),
       "C:\\Users\\wintec\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
      {roots.desktop(), "C:\\Users\\wintec\\Desktop"},
  };
  // Compared as text this time, so the separators count too.
  for (const auto& [got, want] : cases) EXPECT_EQ(display(got), want);
#endif
}

}  // namespace
}  // namespace kestrun
