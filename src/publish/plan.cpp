// plan: the engine's dry run over a model of a till, made from an installed.json alone.

#include "deploy/plan.h"

#include <fmt/format.h>

#include "apps/app.h"
#include "deploy/components.h"
#include "deploy/engine.h"
#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "gateway/layout.h"
#include "manifest/accept.h"
#include "platform/platform_wrapper.h"
#include "publish/publish.h"
#include "state/state.h"
#include "util/file.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {

namespace fs = std::filesystem;

namespace {

// The model's operating system: it answers the one question a dry run asks it, uv --version,
// with the recorded version, and refuses everything else (a dry run asks nothing else).
class ModelPlatform : public platform::PlatformWrapper {
 public:
  ModelPlatform(fs::path uv, std::optional<std::string> uv_version)
      : PlatformWrapper(refusing()), uv_(std::move(uv)), uv_version_(std::move(uv_version)) {}

  Result<platform::Output> run(const platform::Cmd& cmd) override {
    if (cmd.program == uv_ && cmd.args == std::vector<std::string>{"--version"} && uv_version_) {
      return platform::Output{fmt::format("uv {}\n", *uv_version_), "", 0};
    }
    return inner_.run(cmd);
  }

 private:
  static platform::Refusing& refusing() {
    static platform::Refusing planning("not done while planning");
    return planning;
  }

  fs::path uv_;
  std::optional<std::string> uv_version_;
};

// Makes each recorded component present in the model the way the engine looks for it.
void furnish(files::MemFileOps& model, const Roots& roots, const state::State& state) {
  for (const auto& [name, installed] : state.components) {
    const ComponentInfo* component = find_component(name);
    if (component != nullptr) component->furnish(model, roots, *component);
  }
}

// The model's network: the manifest is read before the run, and a dry run fetches nothing.
class ModelNetwork final : public fetch::Network {
 public:
  Result<std::unique_ptr<fetch::Reader>> open(std::string_view location) override {
    return fail(fmt::format("{}: not fetched while planning", location));
  }
};

CommandResult<Report> refuse(int status, std::string message) {
  return std::unexpected(Refusal::with_status(status, std::move(message)));
}

}  // namespace

CommandResult<Report> plan(const PlanArgs& args, Clock& clock, fetch::Network& network) {
  auto loaded = manifest::load(network, args.manifest, clock);
  if (!loaded) return refuse(EXIT_REFUSED, std::move(loaded).error());
  // The till as the state describes it, in memory: the run reads it and changes nothing. Without
  // a state it is a new till, with nothing installed and no deploy folder yet.
  const Roots roots = Roots::windows();
  files::MemFileOps model;
  std::optional<state::State> state;
  if (args.state) {
    std::error_code ec;
    if (!fs::is_regular_file(*args.state, ec)) {
      return refuse(EXIT_REFUSED, fmt::format("{}: no such file (leave --state off for a new till)",
                                              display(*args.state)));
    }
    auto bytes = read_file(*args.state);
    if (!bytes) return refuse(EXIT_REFUSED, bytes.error().at(*args.state).message());
    auto loaded_state = state::State::load(files::real_file_ops(), *args.state);
    if (!loaded_state) return refuse(EXIT_REFUSED, std::move(loaded_state).error());
    state = std::move(*loaded_state);
    model.put(roots.state_file(), *bytes);
    furnish(model, roots, *state);
  }
  if (args.scale) (void)model.create_directories(roots.scale_dir);

  std::optional<std::string> uv_version;
  if (state) {
    if (auto uv = state->components.find(std::string(UV)); uv != state->components.end()) {
      uv_version = uv->second.version;
    }
  }
  ModelPlatform platform(roots.uv(), uv_version);
  Opts opts;
  opts.manifest = args.manifest;
  opts.site = args.site;
  opts.versions = args.versions;
  opts.only = args.only;
  opts.dry_run = true;
  opts.no_self_update = true;
  // A new till's first run names its card terminal; the model till's new gateway is given one
  // (an address of the documentation range), so that the plan shows the release, not an input
  // only the till's own run has.
  opts.terminal = "192.0.2.1";
  ModelNetwork model_network;
  deploy::Machine machine{platform,
                          model,
                          clock,
                          model_network,
                          [](const SocketAddr&) -> Result<prpc::Answer> {
                            return fail("the payment gateway: not asked while planning");
                          },
                          deploy::no_status()};
  deploy::RunContext ctx{roots, opts, machine};
  auto report = deploy::run(ctx, loaded->manifest, args.manifest);
  if (!report) return refuse(report.error().status, std::move(report.error().message));
  return std::move(*report);
}

}  // namespace kestrun::publish
