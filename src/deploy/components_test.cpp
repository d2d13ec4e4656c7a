// The component table: a fifth component of a kind of its own, sketched as one row of a model
// table with operations of the test's own, planned, installed, stopped and reported by the same
// engine that walks COMPONENTS; and the shipped rows' programs in the order they are stopped.
#include "deploy/components.h"

#include <gtest/gtest.h>

#include <array>

#include "deploy/completion.h"
#include "deploy/engine.h"
#include "deploy/plan.h"
#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "testing/till.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using namespace testing_till;

// A label printer's driver, installed as one file whose bytes are the release's; it is present
// when the file is, at the version the state recorded. Before the till's programs, its spooler
// is stopped.
fs::path printer_driver(const Roots& roots) {
  return roots.deploy_dir().parent_path() / "LabelPrinter" / "driver.bin";
}
// The port the driver prints to: a dry run fails the printer without it, as the real run would.
fs::path printer_port(const Roots& roots) {
  return roots.deploy_dir().parent_path() / "LabelPrinter" / "port.txt";
}

Found printer_installed(RunContext& ctx, const state::State& state, const ComponentInfo& self) {
  if (!ctx.files.is_file(printer_driver(ctx.roots))) return {};
  auto it = state.components.find(std::string(self.name));
  return {it == state.components.end() ? std::string(UNKNOWN) : it->second.version, std::nullopt,
          false};
}

Result<void> printer_install(RunContext& ctx, RunState&, Plan& plan) {
  if (!plan.file) return {};
  auto bytes = ctx.files.read(*plan.file);
  if (!bytes) return fail(bytes.error().at(*plan.file).message());
  if (*bytes == "no driver") return fail("the driver does not load");
  const fs::path driver = printer_driver(ctx.roots);
  if (auto made = ctx.files.create_directories(driver.parent_path()); !made) {
    return fail(made.error().at(driver.parent_path()).message());
  }
  return files::write_whole(ctx.files, driver, *bytes);
}

Result<void> printer_inputs(RunContext& ctx, const RunState&, const Plan& plan) {
  if (!plan.changing() || ctx.files.is_file(printer_port(ctx.roots))) return {};
  return fail("no printer port configured");
}

void printer_furnish(files::MemFileOps& model, const Roots& roots, const ComponentInfo&) {
  model.put(printer_driver(roots), "");
}

constexpr std::array<std::string_view, 1> PRINTER_PROGRAMS = {"label-spool.exe"};

// COMPONENTS and the printer: the one row the fifth component needs.
std::span<const ComponentInfo> model_table() {
  static const std::array<ComponentInfo, 5> table = {COMPONENTS[0], COMPONENTS[1], COMPONENTS[2],
                                                     COMPONENTS[3],
                                                     ComponentInfo{.name = "printer",
                                                                   .runs_after_reboot = true,
                                                                   .checked = false,
                                                                   .installed = printer_installed,
                                                                   .install = printer_install,
                                                                   .inputs = printer_inputs,
                                                                   .furnish = printer_furnish,
                                                                   .release_is_program = false,
                                                                   .programs = PRINTER_PROGRAMS}};
  return table;
}

const std::vector<std::string> KILLS_OF_THE_MODEL = {
    "kill label-spool.exe", "kill scale-bridge.exe", "kill scale-bridge-main.exe",
    "kill pos.exe",         "kill uvw.exe",          "kill uv.exe",
    "kill python.exe"};

std::expected<Report, Refusal> run_model(Till& till) {
  return deploy::run(till.ctx, till.manifest, till.location(), model_table());
}

TEST(ComponentTable, TheShippedRowsStopTheTillsProgramsApplicationsFirst) {
  EXPECT_EQ(till_programs(COMPONENTS),
            (std::vector<std::string_view>{"scale-bridge.exe", "scale-bridge-main.exe", "pos.exe",
                                           "uvw.exe", "uv.exe", "python.exe"}));
  EXPECT_EQ(till_programs(model_table()).front(), "label-spool.exe");
  EXPECT_EQ(find_component("printer"), nullptr);
  EXPECT_EQ(&component_info("printer", model_table()), &model_table()[4]);
  EXPECT_EQ(chosen_components(Opts{}, model_table()),
            (std::vector<std::string_view>{"uv", "gateway", "startup", "bridge", "printer"}));
}

// A real run installs the printer by its own operation, records it, stops its spooler with the
// till's programs for the reboot its release asks for; the next run finds it and changes nothing.
TEST(ComponentTable, AFifthComponentIsInstalledByItsRowsOperations) {
  Till till;
  till.release("printer", till.publish_file("printer-2.0.bin", "driver 2.0", "2.0"),
               /*reboot=*/true);
  auto report = run_model(till);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->components.size(), 5u);
  EXPECT_EQ(report->components[4], (Entry{"printer", {}, "2.0", "installed", {}, {}}));
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->reboot, "scheduled in 20s");
  EXPECT_EQ(till.read(printer_driver(till.roots)), "driver 2.0");
  EXPECT_EQ(till.recorded("printer"), "2.0");
  EXPECT_EQ(till.platform.log("kill"), KILLS_OF_THE_MODEL);

  till.platform.calls.clear();
  auto second = run_model(till);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->components[4], (Entry{"printer", "2.0", "2.0", "unchanged", {}, {}}));
  EXPECT_EQ(second->reboot, "not needed");
  EXPECT_TRUE(till.platform.log("kill").empty());
}

// The row's failures are the component's own: a failed install fails only the printer and
// records nothing; without a reboot the note of a program that runs from the next start.
TEST(ComponentTable, AFifthComponentsFailuresAndNotesAreItsEntrys) {
  {
    Till till;
    till.release("printer", till.publish_file("printer-2.0.bin", "no driver", "2.0"));
    auto report = run_model(till);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[4],
              (Entry{"printer", {}, "2.0", "failed", {}, "the driver does not load"}));
    EXPECT_FALSE(report->ok);
    EXPECT_EQ(till.recorded("printer"), std::nullopt);
  }
  {
    Till till;
    till.release("printer", till.publish_file("printer-2.0.bin", "driver 2.0", "2.0"),
                 /*reboot=*/true);
    till.opts.no_reboot = true;
    auto report = run_model(till);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[4].notes,
              std::vector<std::string>{std::string(GATEWAY_NEXT_START_NOTE)});
    EXPECT_EQ(report->reboot, "needed");
  }
}

// A dry run asks the row's inputs; a model till furnished by the row's furnish is found by its
// installed operation at the recorded version.
TEST(ComponentTable, AFifthComponentsDryRunAndModelTill) {
  for (bool port : {false, true}) {
    SCOPED_TRACE(port ? "with a port" : "without a port");
    Till till;
    till.release("printer", till.publish_file("printer-2.0.bin", "driver 2.0", "2.0"));
    till.put(till.state_path(),
             R"({"components":{"printer":{"version":"1.0","sha256":"x","installed_at":1}}})");
    model_table()[4].furnish(till.files, till.roots, model_table()[4]);
    if (port) till.put(printer_port(till.roots), "LPT1");
    till.opts.dry_run = true;
    auto report = run_model(till);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[4],
              (port ? Entry{"printer", "1.0", "2.0", "would-update", {}, {}}
                    : Entry{"printer", "1.0", "2.0", "failed", {}, "no printer port configured"}));
    EXPECT_EQ(till.read(printer_driver(till.roots)), "");
  }
}

}  // namespace
}  // namespace kestrun::deploy
