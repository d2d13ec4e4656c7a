// The run driver: puts the collaborators in their fixed order and turns failures into refusals.
#include "main/driver.h"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/options.h"
#include "util/console.h"
#include "util/version.h"

namespace kestrun {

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
  const Opts& opts = std::get<Opts>(outcome);
  return refuse(opts.json, EXIT_REFUSED, std::nullopt,
                "this build of kestrun stops after reading its command line; nothing touched");
}

}  // namespace kestrun
