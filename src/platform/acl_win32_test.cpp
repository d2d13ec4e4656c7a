// The system's Acl under Wine: folders made and opened element by element, listings, links seen
// and never gone through, moves between held folders, rules set on a handle, long paths. Wine
// keeps no rules (WINE.md), so what an apply leaves is the walks' tests' business (acl_test.cpp,
// over the seam).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/acl.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, Kind>> names(const std::vector<Listed>& listed) {
  std::vector<std::pair<std::string, Kind>> out;
  for (const Listed& l : listed) out.emplace_back(display(l.name), l.kind);
  return out;
}

TEST(NativeAcl, MakesListsOpensAndMovesThroughHandles) {
  TempDir dir;
  Acl& acl = native_acl();
  const fs::path deploy = dir.path() / "maker" / "deploy";
  auto missing = acl.folder(deploy, false);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  auto made = acl.folder(deploy, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(deploy));
  EXPECT_EQ((*made)->path(), deploy);
  EXPECT_EQ((*made)->kind(), Kind::Folder);

  fs::create_directories(deploy / "cache");
  std::ofstream(deploy / "b.json") << "{}";
  std::ofstream(deploy / "a.lnk") << "saved";
  auto listed = acl.list(**made);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(*listed),
            (std::vector<std::pair<std::string, Kind>>{
                {"a.lnk", Kind::File}, {"b.json", Kind::File}, {"cache", Kind::Folder}}));
  auto cache = acl.entry(**made, (*listed)[2]);
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ((*cache)->kind(), Kind::Folder);
  EXPECT_EQ((*cache)->path(), deploy / "cache");
  auto file = acl.entry(**made, (*listed)[0]);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)->kind(), Kind::File);

  // Rules go onto the handle; Wine says yes and keeps none, so only the calls are checked.
  EXPECT_TRUE(acl.apply(**file, inheriting(lock_down_rules(false), false, "S-1-5-32-544")));
  auto read = acl.read(**file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->owner.empty());

  // A move between held folders replaces a file of that name.
  std::ofstream(deploy / "cache" / "a.lnk") << "old";
  ASSERT_TRUE(acl.move(**file, **cache, "a.lnk"));
  EXPECT_FALSE(fs::exists(deploy / "a.lnk"));
  EXPECT_EQ(testing_files::read(deploy / "cache" / "a.lnk"), "saved");

  auto admins = acl.account_sid("Administrators");
  ASSERT_TRUE(admins) << admins.error();
  EXPECT_EQ(*admins, "S-1-5-32-544");
  EXPECT_FALSE(acl.account_sid("no-such-account-here"));

  // A file on the way is no folder.
  auto through_file = acl.folder(deploy / "b.json" / "sub", true);
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(through_file.error().starts_with(display(deploy / "b.json") + ": "))
      << through_file.error();
}

TEST(NativeAcl, ALinkIsSeenOnTheWayAndInAListingAndWineCannotRemoveIt) {
  const char* named = std::getenv("KESTRUN_LINK_FIXTURE");
  if (named == nullptr || *named == '\0') GTEST_SKIP() << "no links: they come from ctest";
  const fs::path links = path_from_utf8(named);
  Acl& acl = native_acl();
  auto through = acl.folder(links / "probe" / "folder_link" / "sub", false);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), display(links / "probe" / "folder_link") + " is a link");
  auto made_through = acl.folder(links / "probe" / "folder_link" / "new", true);
  ASSERT_FALSE(made_through);
  EXPECT_FALSE(fs::exists(links / "outside" / "new"));

  auto probe = acl.folder(links / "probe", false);
  ASSERT_TRUE(probe && *probe);
  auto listed = acl.list(**probe);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(*listed),
            (std::vector<std::pair<std::string, Kind>>{
                {"folder_link", Kind::Link}, {"plain.txt", Kind::File}, {"sub", Kind::Folder}}));
  auto link = acl.entry(**probe, (*listed)[0]);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ((*link)->kind(), Kind::Link);
  // Wine holds what the link leads to: the link is refused by name, and nothing is deleted.
  auto removed = acl.remove_link(**link);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), display(links / "probe" / "folder_link") +
                                 " is a link that cannot be removed as a link");
  EXPECT_TRUE(fs::exists(links / "outside" / "a.txt"));
  EXPECT_TRUE(fs::exists(links / "outside" / "sub" / "b.txt"));
}

TEST(NativeAcl, PathsPastThreeHundredCharacters) {
  TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(deep.wstring().size(), 300u);
  Acl& acl = native_acl();
  auto made = acl.folder(deep, true);
  ASSERT_TRUE(made) << made.error();
  auto again = acl.folder(deep, false);
  ASSERT_TRUE(again && *again) << (again ? "not there" : again.error());
  auto listed = acl.list(**again);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace kestrun::platform
