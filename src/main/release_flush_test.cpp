// A whole run whose staged release fails to flush once: on Linux a write-back error is reported
// once per open descriptor (syncfs marks it seen), so the flush after a failed one may succeed
// with the data lost, and every flush's failure must fail the swap. The swap's first flush is the
// one that runs on a thread of its own while the user's files are carried in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/engine.h"
#include "testing/faulty_file_ops.h"
#include "testing/till.h"
#include "testing/zip_maker.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using namespace testing_till;

TEST(ReleaseFlush, AFlushThatFailsOnceFailsTheSwapAndKeepsTheRunningRelease) {
  Till till;
  const std::string zip =
      files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"pos\"\n"},
                       {.name = "pos/__init__.py", .data = "new code"}});
  till.release("startup", till.publish_file("pos-1.4.0.zip", zip, "1.4.0"));
  till.make_app("startup");
  till.put(live(till, "startup") / "pos.db", "sales of the day");
  {
    auto state = state::State::load(till.files, till.state_path());
    ASSERT_TRUE(state);
    state->record("startup", "1.3.0", "x", std::chrono::system_clock::time_point{});
    till.mkdir(till.state_path().parent_path());
    ASSERT_TRUE(state->save(till.files, till.state_path()));
  }
  files::FaultyFileOps faulty(till.files);
  faulty.fail_nth(files::FaultyFileOps::Op::Flush, till.roots.staging("startup"), 1,
                  OsError{"Input/output error"});
  Machine machine = till.machine_over(faulty);
  RunContext ctx{till.roots, till.opts, machine};
  auto report = deploy::run(ctx, till.manifest, till.location());
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->components.size(), 4u);
  EXPECT_EQ(report->components[2].action, "failed");
  EXPECT_NE(report->components[2].error.value_or("").find("Input/output error"), std::string::npos)
      << report->components[2].error.value_or("");
  EXPECT_EQ(till.tree(live(till, "startup")),
            (std::vector<std::string>{"pos.db=sales of the day", "pyproject.toml=[project]\n"}));
  EXPECT_EQ(till.recorded("startup"), "1.3.0");
  EXPECT_FALSE(report->ok);
}

}  // namespace
}  // namespace kestrun::deploy
