// Command-line parsing: every argument compared whole, values taken verbatim.
#include "main/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "build_settings.h"
#include "deploy/components.h"
#include "util/console.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun {

std::string usage() {
  return fmt::format(
      "kestrun [options]   installs what the manifest names on this register; run as admin\n"
      "\n"
      "  --manifest URL         default {}\n"
      "  --only a,b             just these of {}\n"
      "  --version NAME=VER     pin a component to a release in the manifest (repeatable), e.g. "
      "rollback\n"
      "  --hold NAME=VER        hold a component at a release in the manifest on this till: this\n"
      "                         run and every later one, until --release-hold (repeatable)\n"
      "  --release-hold NAME    let go of a component's hold (or all of them: all)\n"
      "  --retry NAME           try again a release whose check failed on this till (repeatable)\n"
      "  --dry-run              plan and report, change nothing\n"
      "  --download-only        download and verify what would change into the cache, install\n"
      "                         nothing; by day, so that the night's run only installs\n"
      "  --max-rate RATE        cap downloads at RATE bytes per second (500K, 1M; 1024-based)\n"
      "  --json                 the report as one line of JSON on stdout\n"
      "  --site NAME            remembered on this register; the manifest may pin versions per "
      "site\n"
      "  --no-reboot            never reboot, report reboot: needed instead\n"
      "  --wait-idle N          wait up to N seconds (120s, 2m) for a payment in flight to end; "
      "default 120\n"
      "  --force                run between 08:00 and 22:00 local time too; a payment in flight "
      "still refuses\n"
      "  --no-self-update       do not switch to a newer kestrun the manifest names\n"
      "  --pos-name NAME        the register's config in pos_config\\kassen, when there are "
      "several\n"
      "  --terminal ADDR        the card terminal (IP or IP:port, port 20007 by default), needed\n"
      "                         where there is no gateway.toml yet; an existing one keeps its own\n"
      "  --zvt-password N       the terminals' password for a new gateway.toml (default {})\n"
      "  --status               this till's components, lock, owed reboot and last run; read\n"
      "                         only, no elevation, no manifest (--json: one line)\n"
      "  --history [N]          the last N runs (default 10, at most 500), one line each\n"
      "  --version              print the version",
      settings::DEFAULT_MANIFEST, component_names(), settings::DEFAULT_ZVT_PASSWORD);
}

namespace {

Result<std::chrono::seconds> parse_wait_idle(std::string_view value) {
  auto bad = [&] {
    return fail(fmt::format("--wait-idle {}: seconds, like 120 or 120s or 2m", quoted_form(value)));
  };
  std::string_view rest = value;
  std::uint64_t factor = 1;
  if (!rest.empty() && rest.back() == 's') {
    rest.remove_suffix(1);
  } else if (!rest.empty() && rest.back() == 'm') {
    rest.remove_suffix(1);
    factor = 60;
  }
  auto n = parse_u64(rest);
  if (!n) return bad();
  // A minute count whose seconds do not fit is refused like any other unreadable value.
  if (*n > UINT64_MAX / factor) return bad();
  std::uint64_t secs = *n * factor;
  if (secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return bad();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// Bytes per second, with an optional K (1024) or M (1048576) suffix; at least 1.
Result<std::uint64_t> parse_rate(std::string_view value) {
  auto bad = [&] {
    return fail(fmt::format(
        "--max-rate {}: bytes per second above 0, like 2048, 500K or 1M (K = 1024, M = 1024 K)",
        quoted_form(value)));
  };
  std::string_view rest = value;
  std::uint64_t factor = 1;
  if (!rest.empty() && (rest.back() == 'K' || rest.back() == 'k')) {
    rest.remove_suffix(1);
    factor = 1024;
  } else if (!rest.empty() && (rest.back() == 'M' || rest.back() == 'm')) {
    rest.remove_suffix(1);
    factor = 1024 * 1024;
  }
  auto n = parse_u64(rest);
  if (!n || *n == 0 || *n > UINT64_MAX / factor) return bad();
  return *n * factor;
}

Result<std::pair<std::string, std::string>> parse_pin(std::string_view option,
                                                      std::string_view value) {
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) return fail(fmt::format("{} wants NAME=VERSION", option));
  std::string name = TRY(component(value.substr(0, eq)));
  return std::pair{name, std::string(value.substr(eq + 1))};
}

// A number of runs for --history: 1 to HISTORY_MOST.
Result<std::size_t> parse_count(std::string_view value) {
  auto n = parse_u64(value);
  if (!n || *n == 0 || *n > HISTORY_MOST) {
    return fail(fmt::format("--history {}: a number of runs from 1 to {}", quoted_form(value),
                            HISTORY_MOST));
  }
  return static_cast<std::size_t>(*n);
}

// What an option is for: a run of the deployment, a read-only question about the till (--status,
// --history, which take no deployment option), or both (--json).
enum class Role { Deploy, Query, Both };

// One option of the command line: its name as typed, whether the next argument is its value,
// and what it does to the options (an error is the parse outcome's message). -h and --help have
// no `apply`: they end parsing with the usage outcome; the queries have none either, parse_args
// takes them itself.
struct Option {
  std::string_view name;
  bool takes_value;
  Result<void> (*apply)(Opts& opts, std::string_view name, std::string_view value);
  Role role = Role::Deploy;
  // A value the history keeps as "***".
  bool secret = false;
};

Result<void> retired(Opts&, std::string_view name, std::string_view) {
  say(fmt::format("{} is ignored; name a new till's terminal with --terminal", name));
  return {};
}

using O = Opts;
using S = std::string_view;

// A text option: the value taken verbatim.
template <auto FIELD>
Result<void> set_text(O& o, S, S value) {
  o.*FIELD = std::string(value);
  return {};
}

// A flag: set, however often it is given.
template <auto FLAG>
Result<void> set_flag(O& o, S, S) {
  o.*FLAG = true;
  return {};
}

// Every option once. "--version" alone on the command line is the version outcome, decided
// before this table is consulted; anywhere else it pins a component.
constexpr Option OPTIONS[] = {
    {"-h", false, nullptr},
    {"--help", false, nullptr},
    {"--manifest", true, set_text<&O::manifest>},
    {"--only", true,
     [](O& o, S, S v) -> Result<void> {
       o.only = TRY(component_list(v));
       return {};
     }},
    {"--version", true,
     [](O& o, S, S v) -> Result<void> {
       auto [name, version] = TRY(parse_pin("--version", v));
       o.versions.insert_or_assign(std::move(name), std::move(version));
       return {};
     }},
    {"--hold", true,
     [](O& o, S, S v) -> Result<void> {
       auto [name, version] = TRY(parse_pin("--hold", v));
       o.holds.insert_or_assign(std::move(name), std::move(version));
       return {};
     }},
    {"--release-hold", true,
     [](O& o, S, S v) -> Result<void> {
       if (v == "all") {
         for (const ComponentInfo& c : COMPONENTS) o.release_holds.emplace_back(c.name);
       } else {
         o.release_holds.push_back(TRY(component(v)));
       }
       return {};
     }},
    {"--retry", true,
     [](O& o, S, S v) -> Result<void> {
       o.retry.push_back(TRY(component(v)));
       return {};
     }},
    // An empty site would be remembered as a site no manifest can pin.
    {"--site", true,
     [](O& o, S, S v) -> Result<void> {
       if (v.empty()) return fail("--site needs a name; it is remembered on this register");
       o.site = std::string(v);
       return {};
     }},
    {"--pos-name", true, set_text<&O::pos_name>},
    {"--terminal", true, set_text<&O::terminal>},
    {"--wait-idle", true,
     [](O& o, S, S v) -> Result<void> {
       o.wait_idle = TRY(parse_wait_idle(v));
       return {};
     }},
    {"--max-rate", true,
     [](O& o, S, S v) -> Result<void> {
       o.max_rate = TRY(parse_rate(v));
       return {};
     }},
    {"--zvt-password", true,
     [](O& o, S, S v) -> Result<void> {
       auto n = parse_u64(v);
       if (!n) return fail(fmt::format("--zvt-password: {}", n.error()));
       o.zvt_password = *n;
       return {};
     },
     Role::Deploy, true},
    {"--lock-token", true, set_text<&O::lock_token>, Role::Deploy, true},
    {"--updated-from", true, set_text<&O::updated_from>},
    {"--manifest-sha256", true,
     [](O& o, S, S v) -> Result<void> {
       if (!is_digest_text(v)) {
         return fail(
             fmt::format("--manifest-sha256: {} is not 64 hexadecimal digits", quoted_form(v)));
       }
       o.manifest_sha256 = std::string(v);
       return {};
     }},
    {"--till-ip", true, retired},
    {"--ec-ip-difference", true, retired},
    {"--dry-run", false, set_flag<&O::dry_run>},
    {"--download-only", false, set_flag<&O::download_only>},
    {"--json", false, set_flag<&O::json>, Role::Both},
    {"--no-reboot", false, set_flag<&O::no_reboot>},
    {"--no-self-update", false, set_flag<&O::no_self_update>},
    {"--force", false, set_flag<&O::force>},
    // --history's number is optional: the next argument is it unless it starts with "--".
    {"--status", false, nullptr, Role::Query},
    {"--history", false, nullptr, Role::Query},
};

// The option named exactly `arg`, or none.
const Option* find_option(std::string_view arg) {
  for (const Option& option : OPTIONS) {
    if (arg == option.name) return &option;
  }
  return nullptr;
}

// What the hold options refuse together: a hold recorded and released by one run, a hold in a
// run that records nothing but the cache, a hold on a component the run leaves out.
std::optional<std::string> holds_refused(const Opts& opts) {
  for (const auto& [name, version] : opts.holds) {
    if (std::ranges::find(opts.release_holds, name) != opts.release_holds.end()) {
      return fmt::format("--hold {} and --release-hold {}: give one of them", name, name);
    }
    if (opts.only && std::ranges::find(*opts.only, name) == opts.only->end()) {
      return fmt::format("--hold {}: --only leaves {} out", name, name);
    }
  }
  if (opts.download_only && (!opts.holds.empty() || !opts.release_holds.empty())) {
    return "--download-only changes nothing but the cache: hold or release in a run that installs";
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--version") return ShowVersion{};
  Opts opts;
  std::optional<std::string_view> query;
  std::optional<std::string_view> deploy_option;
  std::size_t count = HISTORY_DEFAULT;
  bool count_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Option* option = find_option(arg);
    // --history's number may follow its --json too: "--history --json 5".
    if (option == nullptr && query == "--history" && !count_given && i >= 2 &&
        args[i - 1] == "--json" && args[i - 2] == "--history") {
      auto n = parse_count(arg);
      if (!n) return ParseError{std::move(n).error()};
      count = *n;
      count_given = true;
      continue;
    }
    if (option == nullptr) {
      return ParseError{fmt::format("unknown argument {}; --help lists them", quoted_form(arg))};
    }
    if (option->role == Role::Query) {
      if (query && *query != option->name) {
        return ParseError{"--status and --history: give one of them"};
      }
      query = option->name;
      if (option->name == "--history" && i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        auto n = parse_count(args[++i]);
        if (!n) return ParseError{std::move(n).error()};
        count = *n;
        count_given = true;
      }
      continue;
    }
    if (option->apply == nullptr) return ShowUsage{};
    if (option->role == Role::Deploy && !deploy_option) deploy_option = option->name;
    std::string_view value;
    if (option->takes_value) {
      if (i + 1 >= args.size()) return ParseError{fmt::format("{} needs a value", arg)};
      value = args[++i];
    }
    if (auto applied = option->apply(opts, option->name, value); !applied) {
      return ParseError{std::move(applied).error()};
    }
  }
  if (query) {
    if (deploy_option) {
      return ParseError{
          fmt::format("{} only reads this till and takes no {}; --json is the one "
                      "option it takes",
                      *query, *deploy_option)};
    }
    if (*query == "--status") return ShowStatus{opts.json};
    return ShowHistory{count, opts.json};
  }
  if (opts.dry_run && opts.download_only) {
    return ParseError{
        "--download-only fetches into the cache, --dry-run changes nothing: "
        "give one of them"};
  }
  if (auto refused = holds_refused(opts)) return ParseError{std::move(*refused)};
  return opts;
}

std::vector<std::string> masked_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    out.push_back(arg);
    const Option* option = find_option(arg);
    if (option == nullptr) {
      // A form the parser refuses still keeps no secret.
      for (const Option& o : OPTIONS) {
        if (o.secret && arg.starts_with(std::string(o.name) + "=")) {
          out.back() = std::string(o.name) + "=***";
        }
      }
      continue;
    }
    if (option->takes_value && i + 1 < args.size()) {
      ++i;
      out.push_back(option->secret ? "***" : args[i]);
    } else if (option->name == "--history" && i + 1 < args.size() &&
               !args[i + 1].starts_with("--")) {
      out.push_back(args[++i]);
    }
  }
  return out;
}

}  // namespace kestrun
