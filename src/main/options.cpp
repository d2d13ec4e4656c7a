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

namespace {

// At most one suffix is removed and the rest must be a plain number: "2m" leaves "2" with factor
// 60, giving 120 seconds. Zero is not refused here, unlike in parse_rate.
Result<std::chrono::seconds> parse_wait_idle(std::string_view value) {
  // Quotes the whole value, not the shortened rest, so the message shows what was typed, suffix
  // included.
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
  // The seconds type counts in a signed integer, so a large unsigned value could turn negative in
  // the cast below. UINT64_MAX without a suffix passes the division test above and is stopped
  // here.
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
  // The division comes before the product, so the multiplication below cannot wrap. "500K" gives
  // 500 * 1024 = 512000.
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
  // The range test has already bounded the number by HISTORY_MOST, so the cast loses nothing even
  // where size_t has 32 bits.
  return static_cast<std::size_t>(*n);
}

// What an option is for: a run of the deployment, a read-only question about the till (--status,
// --history, which take no deployment option), both (--json), or the whole command line alone
// (--version: the version outcome).
enum class Role { Deploy, Query, Both, Alone };

// One option of the command line: its name as typed, whether the next argument is its value,
// and what it does to the options (an error is the parse outcome's message). -h and --help have
// no `apply`: they end parsing with the usage outcome; the queries have none either, parse_args
// takes them itself. The usage text is made from the rows with a `help`, in the table's order.
struct Option {
  std::string_view name;
  bool takes_value = false;
  Result<void> (*apply)(Opts& opts, std::string_view name, std::string_view value) = nullptr;
  Role role = Role::Deploy;
  // A value the history keeps as "***".
  bool secret = false;
  // The next argument is its value unless it starts with "--" (--history's number).
  bool optional_value = false;
  // In the usage text: the value after the name ("URL"), and what the option does, one line per
  // line of the text. {manifest}, {components}, {zvt_password}, {history_default} and
  // {history_most} stand for the build's default manifest, the component names, the default
  // password and --history's counts. No help: not in the usage text.
  std::string_view value_name = {};
  std::string_view help = {};
};

// Leaves the options untouched and only warns, so a command line with such an option still parses.
// Its row takes a value, which is consumed and dropped.
Result<void> retired(Opts&, std::string_view name, std::string_view) {
  say(fmt::format("{} is ignored; name a new till's terminal with --terminal", name));
  return {};
}

using O = Opts;
using S = std::string_view;

// A text option: the value taken verbatim.
template <auto FIELD>
Result<void> set_text(O& o, S, S value) {
  // The member is a template argument, which gives each field its own function with the signature
  // the table needs. When the option is repeated, the last value stays.
  o.*FIELD = std::string(value);
  return {};
}

// A flag: set, however often it is given.
template <auto FLAG>
Result<void> set_flag(O& o, S, S) {
  o.*FLAG = true;
  return {};
}

// Every option once, in the order of the usage text. "--version" alone on the command line is
// the version outcome (its Alone row, decided before the others are consulted); anywhere else it
// pins a component.
constexpr Option OPTIONS[] = {
    {.name = "-h"},
    {.name = "--help"},
    {.name = "--manifest",
     .takes_value = true,
     .apply = set_text<&O::manifest>,
     .value_name = "URL",
     .help = "default {manifest}"},
    {.name = "--only",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       o.only = TRY(component_list(v));
       return {};
     },
     .value_name = "a,b",
     .help = "just these of {components}"},
    {.name = "--version",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       auto [name, version] = TRY(parse_pin("--version", v));
       o.versions.insert_or_assign(std::move(name), std::move(version));
       return {};
     },
     .value_name = "NAME=VER",
     .help = "pin a component to a release in the manifest (repeatable), e.g. rollback"},
    {.name = "--hold",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       auto [name, version] = TRY(parse_pin("--hold", v));
       o.holds.insert_or_assign(std::move(name), std::move(version));
       return {};
     },
     .value_name = "NAME=VER",
     .help = "hold a component at a release in the manifest on this till: this\n"
             "run and every later one, until --release-hold (repeatable)"},
    {.name = "--release-hold",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       if (v == "all") {
         for (const ComponentInfo& c : COMPONENTS) o.release_holds.emplace_back(c.name);
       } else {
         o.release_holds.push_back(TRY(component(v)));
       }
       return {};
     },
     .value_name = "NAME",
     .help = "let go of a component's hold (or all of them: all)"},
    {.name = "--retry",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       o.retry.push_back(TRY(component(v)));
       return {};
     },
     .value_name = "NAME",
     .help = "try again a release whose check failed on this till (repeatable)"},
    {.name = "--dry-run",
     .apply = set_flag<&O::dry_run>,
     .help = "plan and report, change nothing"},
    {.name = "--download-only",
     .apply = set_flag<&O::download_only>,
     .help = "download what would change into the cache and build and check\n"
             "its applications in staging, install nothing; the night's run swaps them in"},
    {.name = "--max-rate",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       o.max_rate = TRY(parse_rate(v));
       return {};
     },
     .value_name = "RATE",
     .help = "cap downloads at RATE bytes per second (500K, 1M; 1024-based)"},
    {.name = "--json",
     .apply = set_flag<&O::json>,
     .role = Role::Both,
     .help = "the report as one line of JSON on stdout"},
    // An empty site would be remembered as a site no manifest can pin.
    {.name = "--site",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       if (v.empty()) return fail("--site needs a name; it is remembered on this register");
       o.site = std::string(v);
       return {};
     },
     .value_name = "NAME",
     .help = "remembered on this register; the manifest may pin versions per site"},
    {.name = "--no-reboot",
     .apply = set_flag<&O::no_reboot>,
     .help = "never reboot, report reboot: needed instead"},
    {.name = "--wait-idle",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       o.wait_idle = TRY(parse_wait_idle(v));
       return {};
     },
     .value_name = "N",
     .help = "wait up to N seconds (120s, 2m) for a payment in flight to end; default 120"},
    {.name = "--force",
     .apply = set_flag<&O::force>,
     .help = "run between 08:00 and 22:00 local time too; a payment in flight still refuses"},
    {.name = "--no-self-update",
     .apply = set_flag<&O::no_self_update>,
     .help = "do not switch to a newer kestrun the manifest names"},
    {.name = "--pos-name",
     .takes_value = true,
     .apply = set_text<&O::pos_name>,
     .value_name = "NAME",
     .help = "the register's config in pos_config\\kassen, when there are several"},
    {.name = "--terminal",
     .takes_value = true,
     .apply = set_text<&O::terminal>,
     .value_name = "ADDR",
     .help = "the card terminal (IP or IP:port, port 20007 by default), needed\n"
             "where there is no gateway.toml yet; an existing one keeps its own"},
    {.name = "--zvt-password",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       auto n = parse_u64(v);
       if (!n) return fail(fmt::format("--zvt-password: {}", n.error()));
       o.zvt_password = *n;
       return {};
     },
     .secret = true,
     .value_name = "N",
     .help = "the terminals' password for a new gateway.toml (default {zvt_password})"},
    {.name = "--lock-token",
     .takes_value = true,
     .apply = set_text<&O::lock_token>,
     .secret = true},
    {.name = "--updated-from", .takes_value = true, .apply = set_text<&O::updated_from>},
    {.name = "--manifest-sha256",
     .takes_value = true,
     .apply = [](O& o, S, S v) -> Result<void> {
       if (!is_digest_text(v)) {
         return fail(
             fmt::format("--manifest-sha256: {} is not 64 hexadecimal digits", quoted_form(v)));
       }
       o.manifest_sha256 = std::string(v);
       return {};
     }},
    {.name = "--till-ip", .takes_value = true, .apply = retired},
    {.name = "--ec-ip-difference", .takes_value = true, .apply = retired},
    {.name = "--status",
     .role = Role::Query,
     .help = "this till's components, lock, owed reboot and last run; read\n"
             "only, no elevation, no manifest (--json: one line)"},
    {.name = "--history",
     .role = Role::Query,
     .optional_value = true,
     .value_name = "[N]",
     .help = "the last N runs (default {history_default}, at most {history_most}), one line each"},
    {.name = "--version", .role = Role::Alone, .help = "print the version"},
};

// The option named exactly `arg`, or none.
const Option* find_option(std::string_view arg) {
  for (const Option& option : OPTIONS) {
    if (arg == option.name && option.role != Role::Alone) return &option;
  }
  return nullptr;
}

// The option that is the whole command line `arg` alone, or none.
const Option* find_alone(std::string_view arg) {
  for (const Option& option : OPTIONS) {
    if (arg == option.name && option.role == Role::Alone) return &option;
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

// The width of an option's name and value in the usage text, after two spaces.
constexpr std::size_t USAGE_COLUMN = 23;

std::string usage() {
  std::string out =
      "kestrun [options]   installs what the manifest names on this register; run as admin\n";
  for (const Option& option : OPTIONS) {
    if (option.help.empty()) continue;
    const std::string left = option.value_name.empty()
                                 ? std::string(option.name)
                                 : fmt::format("{} {}", option.name, option.value_name);
    const std::string help = fmt::format(
        fmt::runtime(option.help), fmt::arg("manifest", settings::DEFAULT_MANIFEST),
        fmt::arg("components", component_names()),
        fmt::arg("zvt_password", settings::DEFAULT_ZVT_PASSWORD),
        fmt::arg("history_default", HISTORY_DEFAULT), fmt::arg("history_most", HISTORY_MOST));
    std::string_view rest = help;
    for (bool first = true; first || !rest.empty(); first = false) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      out += fmt::format("\n  {:<{}}{}", first ? left : std::string(), USAGE_COLUMN,
                         rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return out;
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
  if (args.size() == 1 && find_alone(args[0]) != nullptr) return ShowVersion{};
  Opts opts;
  std::optional<std::string_view> query;
  std::optional<std::string_view> deploy_option;
  std::size_t count = HISTORY_DEFAULT;
  bool count_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Option* option = find_option(arg);
    // --history's number may follow its --json too: "--history --json 5".
    if (option == nullptr && query && find_option(*query)->optional_value && !count_given &&
        i >= 2 && args[i - 1] == "--json" && args[i - 2] == *query) {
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
      if (option->optional_value && i + 1 < args.size() && !args[i + 1].starts_with("--")) {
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
    } else if (option->optional_value && i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      out.push_back(args[++i]);
    }
  }
  return out;
}

}  // namespace kestrun
