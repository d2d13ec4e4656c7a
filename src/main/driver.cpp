// The run driver: puts the collaborators in their fixed order and turns failures into refusals.
#include "main/driver.h"

#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fetch/fetch.h"
#include "files/roots.h"
#include "lock/lock.h"
#include "main/options.h"
#include "manifest/manifest.h"
#include "platform/windows_platform.h"
#include "util/console.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun {

namespace {

constexpr std::string_view NOT_ELEVATED =
    "not elevated: run kestrun as the admin user (ssh admin@..., or an elevated shell)";

bool has_scheme(std::string_view location) { return location.find("://") != std::string_view::npos; }

Result<std::string> read_whole(const std::string& location) {
  auto reader = TRY(fetch::open(location));
  std::string text;
  std::vector<char> buffer(65536);
  while (true) {
    auto n = reader->read(buffer);
    if (!n) return fail(fmt::format("{}: {}", location, n.error()));
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  if (!valid_utf8(text)) {
    return fail(fmt::format("{}: stream did not contain valid UTF-8", location));
  }
  return text;
}

// The manifest's text. Locations with a scheme (https:// and file:// alike) get three tries,
// 2 s and then 4 s apart; a plain path is read once.
Result<std::string> load_manifest_text(const std::string& location) {
  const int attempts = has_scheme(location) ? 3 : 1;
  std::string last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto text = read_whole(location);
    if (text) return text;
    last = std::move(text).error();
    if (attempt < attempts) std::this_thread::sleep_for(std::chrono::seconds(2 * attempt));
  }
  return fail(last);
}

// Steps 2 to 10 and what follows them; the lock is released when this returns.
int run(const Opts& opts, const std::vector<std::string>& /*args*/) {
  platform::Windows windows;
  if (!windows.is_admin()) return refuse(opts.json, EXIT_REFUSED, std::nullopt, NOT_ELEVATED);
  const bool json = opts.json;
  const std::string& location = opts.manifest;
  if (has_scheme(location) && !location.starts_with("https://") &&
      !location.starts_with("file://")) {
    return refuse(json, EXIT_REFUSED, std::nullopt,
                  fmt::format("{}: only https:// or a local path", location));
  }
  auto text = load_manifest_text(location);
  if (!text) return refuse(json, EXIT_REFUSED, std::nullopt, text.error());
  auto parsed = manifest::parse(*text);
  if (!parsed) {
    return refuse(json, EXIT_REFUSED, std::nullopt, fmt::format("manifest: {}", parsed.error()));
  }
  const manifest::Manifest& m = *parsed;
  if (m.schema != SCHEMA) {
    return refuse(json, EXIT_REFUSED, std::nullopt,
                  fmt::format("manifest schema {} but this deployer reads {}; publish a matching "
                              "deployer",
                              m.schema, SCHEMA));
  }
  if (auto bad = manifest::first_invalid_version(m)) {
    return refuse(json, EXIT_REFUSED, std::nullopt,
                  fmt::format("manifest: {} is not a version", quoted_form(*bad)));
  }
  const Roots roots = Roots::windows();
  if (auto locked = windows.lock_down(roots.deploy_dir(), false); !locked) {
    return refuse(json, EXIT_REFUSED, std::nullopt, fmt::format("locking down: {}", locked.error()));
  }
  auto held = opts.lock_token ? lock::Lock::adopt(roots.lock_file(), *opts.lock_token)
                              : lock::Lock::acquire(roots.lock_file(),
                                                    std::chrono::system_clock::now());
  if (!held) {
    int status = held.error().kind == lock::LockError::Kind::Busy ? EXIT_LOCKED : EXIT_REFUSED;
    return refuse(json, status, std::nullopt, held.error().message);
  }
  // The hand-over and the deployment engine take their places here; until then a run that got
  // this far stops with the lock released and nothing deployed.
  return refuse(json, EXIT_REFUSED, std::nullopt,
                "this kestrun stops after taking the run lock: it cannot deploy yet; nothing "
                "installed");
}

}  // namespace

std::string refusal_json(int status, const std::optional<std::string>& reason,
                         std::string_view message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deployer"] = VERSION;
  j["error"] = message;
  j["exit"] = status;
  j["ok"] = false;
  j["refused"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int refuse(bool json, int status, const std::optional<std::string>& reason,
           std::string_view message) {
  if (json) write_stdout(refusal_json(status, reason, message) + "\n");
  say(message);
  return status;
}

bool any_json(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--json") return true;
  }
  return false;
}

int real_main(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse_args(args);
  if (std::holds_alternative<ShowUsage>(outcome)) {
    write_stdout(usage() + "\n");
    return EXIT_OK;
  }
  if (std::holds_alternative<ShowVersion>(outcome)) {
    write_stdout(fmt::format("kestrun {}\n", VERSION));
    return EXIT_OK;
  }
  if (auto* err = std::get_if<ParseError>(&outcome)) {
    return refuse(any_json(args), EXIT_REFUSED, std::nullopt, err->message);
  }
  return run(std::get<Opts>(outcome), args);
}

}  // namespace kestrun
