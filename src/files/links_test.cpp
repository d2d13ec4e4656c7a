// refuse_links over the in-memory files: which part of a path is looked at, and what is refused.
#include "files/links.h"

#include <gtest/gtest.h>

#include <functional>

#include "files/mem_file_ops.h"
#include "testing/faulty_file_ops.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

TEST(RefuseLinks, TheFirstLinkBelowTheBaseIsRefused) {
  const fs::path root = "/till";
  const Roots roots{root / "pf", root / "pd", root / "users", root / "scale"};
  // Lies below maker_data(), which lets the cases put a link at the path itself or at a folder
  // above it.
  const fs::path deploy = roots.deploy_dir();
  struct Case {
    const char* what;
    std::function<void(MemFileOps&)> setup;
    fs::path path;
    std::string error;  // empty: allowed
  } cases[] = {
      {"nothing there yet", [](MemFileOps&) {}, deploy, ""},
      {"real folders and a file", [&](MemFileOps& m) { m.put(deploy / "installed.json", "{}"); },
       deploy / "installed.json", ""},
      {"the path itself", [&](MemFileOps& m) { m.link(deploy, root / "x"); }, deploy,
       display(deploy) + " is a link; refusing to use it"},
      {"a parent, named before anything below it",
       [&](MemFileOps& m) { m.link(roots.maker_data(), root / "x"); }, deploy / "cache",
       display(roots.maker_data()) + " is a link; refusing to use it"},
      {"a link to a file", [&](MemFileOps& m) { m.link(deploy / "a.lnk", root / "x.lnk"); },
       deploy / "a.lnk", display(deploy / "a.lnk") + " is a link; refusing to use it"},
      {"under the users' base", [&](MemFileOps& m) { m.link(roots.desktop(), root / "x"); },
       roots.desktop() / "a.lnk", display(roots.desktop()) + " is a link; refusing to use it"},
      {"outside every base", [](MemFileOps&) {}, root / "elsewhere" / "a",
       display(root / "elsewhere" / "a") + " is outside the till's folders"},
      {"a base alone", [](MemFileOps&) {}, roots.program_data,
       display(roots.program_data) + " is outside the till's folders"},
  };
  for (const Case& c : cases) {
    // Each case starts with empty files, so a link made by one setup cannot decide the next case.
    MemFileOps mem;
    c.setup(mem);
    auto done = refuse_links(mem, roots, c.path);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(done) << c.what << ": " << done.error();
    } else {
      // A path wrongly let through reads "allowed", which matches no expected error, and error()
      // is asked only of a failure.
      EXPECT_EQ(done ? "allowed" : done.error(), c.error) << c.what;
    }
  }

  // A part that cannot be looked at is no answer: the path is refused with the reason.
  MemFileOps mem;
  // Makes every folder on the way real, so the path would pass without the fault and the refusal
  // can come from nothing else.
  mem.put(deploy / "installed.json", "{}");
  FaultyFileOps faulty(mem);
  // The fault sits on a folder above the path asked for, which shows that the error names the part
  // that failed and not the whole path.
  faulty.fail(FaultyFileOps::Op::Status, roots.maker_data(), "access denied");
  EXPECT_EQ(refuse_links(faulty, roots, deploy).error(),
            display(roots.maker_data()) + ": access denied");
}

}  // namespace
}  // namespace kestrun::files
