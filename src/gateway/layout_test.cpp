// Where the gateway's files live, which folder holds its data, and writing gateway.toml with a
// backup.
#include "gateway/layout.h"

#include <gtest/gtest.h>

#include "files/file_ops.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::gateway {
namespace {

namespace fs = std::filesystem;

using testing_files::put;

std::string slurp(const fs::path& path) { return read_file(path).value(); }

// The steps share two folders and build on each other, so their order matters: no data anywhere,
// then data in the older place alone, then in both.
TEST(GatewayLayout, ChoosesThePlaceThatHoldsTheData) {
  TempDir tmp;
  Roots roots{tmp.path() / "pf", tmp.path() / "pd", tmp.path() / "users", tmp.path() / "d"};
  const fs::path older = tmp.path() / "users" / "wintec" / "payment_gateway";
  const fs::path current = tmp.path() / "pd" / "Orvanta" / "payment_gateway";

  // Neither folder exists yet, so has_data is false for both and layout falls through to the
  // current place.
  auto fresh = layout(files::real_file_ops(), roots);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dir, current);
  EXPECT_EQ(fresh->exe, tmp.path() / "pf" / "Orvanta" / "payment_gateway" / "payment_gateway.exe");

  // A folder named gateway.toml is no configuration.
  fs::create_directories(older / "gateway.toml");
  // is_file turns the folder down, and its name does not begin with "gateway.sqlite", so the
  // database lookup finds nothing either.
  EXPECT_FALSE(has_data(files::real_file_ops(), older));
  EXPECT_EQ(layout(files::real_file_ops(), roots)->dir, current);

  // An empty side file is enough without gateway.sqlite itself, because database_files goes by the
  // start of the name and not by content.
  put(older / "gateway.sqlite-wal", "");
  EXPECT_TRUE(has_data(files::real_file_ops(), older));
  EXPECT_EQ(database_files(files::real_file_ops(), older), std::vector<fs::path>{older / "gateway.sqlite-wal"});
  auto kept = layout(files::real_file_ops(), roots);
  EXPECT_EQ(kept->dir, older);
  // In the older place the program sits in the data folder itself, so exe no longer comes from the
  // "pf" root.
  EXPECT_EQ(kept->exe, older / "payment_gateway.exe");

  // The older folder still has its "-wal" file, so now both places count as holding data.
  put(current / "gateway.sqlite", "");
  auto both = layout(files::real_file_ops(), roots);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "both " + display(older) + " and " + display(current) +
                              " hold a gateway configuration or database; which one this till "
                              "uses is for a person to decide, nothing touched");
  EXPECT_FALSE(has_data(files::real_file_ops(), tmp.path() / "missing"));
}

TEST(GatewayConfigFile, BacksUpOncePerRunAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "gateway.toml";
  ConfigFile fresh{path};
  ASSERT_TRUE(fresh.write(files::real_file_ops(), "a = 1\n"));
  // With no file to copy, the flag stays false, so another write through this same object would
  // still back up what it finds.
  EXPECT_FALSE(fresh.backed_up);
  EXPECT_FALSE(fs::exists(tmp.path() / "gateway.toml.bak"));

  ConfigFile run{path};
  ASSERT_TRUE(run.write(files::real_file_ops(), "a = 2\n"));
  // The flag set by the write before skips the copy here; otherwise the backup would hold "a = 2"
  // and the text from before the run would be lost.
  ASSERT_TRUE(run.write(files::real_file_ops(), "a = 3\n"));
  EXPECT_TRUE(run.backed_up);
  EXPECT_EQ(slurp(path), "a = 3\n");
  EXPECT_EQ(slurp(tmp.path() / "gateway.toml.bak"), "a = 1\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "gateway.toml.tmp"));

  // A later run finds the backup of an earlier one and replaces it with the file it found.
  ConfigFile later{path};
  ASSERT_TRUE(later.write(files::real_file_ops(), "a = 4\n"));
  EXPECT_TRUE(later.backed_up);
  EXPECT_EQ(slurp(path), "a = 4\n");
  EXPECT_EQ(slurp(tmp.path() / "gateway.toml.bak"), "a = 3\n");

  // A rename that cannot happen (a folder holds the name) leaves no temporary file.
  const fs::path blocked = tmp.path() / "blocked" / "gateway.toml";
  put(blocked / "inside", "");
  // Starting with backed_up true skips the copy, which would fail first on a folder, so that the
  // failure comes from replace.
  ConfigFile failing{blocked, true};
  auto r = failing.write(files::real_file_ops(), "a = 5\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(display(blocked) + ": ")) << r.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "blocked" / "gateway.toml.tmp"));

  // A backup that cannot be made stops the write before anything changes.
  ConfigFile unbacked{blocked};
  // A folder is not Missing, so write tries the copy, and the error names the backup path instead
  // of the target.
  auto b = unbacked.write(files::real_file_ops(), "a = 5\n");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with(display(blocked) + ".bak: ")) << b.error();
  EXPECT_TRUE(fs::is_directory(blocked));
}

TEST(GatewayConfigFile, LeavesAReadOnlyFileAsItIs) {
  TempDir tmp;
  const fs::path path = tmp.path() / "gateway.toml";
  put(path, "a = 1\n");
  const fs::perms read_only =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(path, read_only);
  ConfigFile file{path};
  auto r = file.write(files::real_file_ops(), "a = 1\nb = 2\n");
  // This comes before the assertions because a failing ASSERT_FALSE leaves the test at once and
  // would skip it.
  fs::permissions(path, read_only | fs::perms::owner_write);  // so that TempDir can clean up
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), display(path) + ": the file is read-only; nothing written");
  EXPECT_EQ(slurp(path), "a = 1\n");
  // backed_up was false, so a missing backup shows that the read-only check runs before the copy.
  EXPECT_FALSE(fs::exists(tmp.path() / "gateway.toml.bak"));
  EXPECT_FALSE(fs::exists(tmp.path() / "gateway.toml.tmp"));
}

}  // namespace
}  // namespace kestrun::gateway
