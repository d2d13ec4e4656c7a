// Command-line parsing: every argument compared whole, values taken verbatim.
#include "main/options.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "util/console.h"
#include "util/text.h"

namespace kestrun {

Opts::Opts()
    : manifest(settings::DEFAULT_MANIFEST), zvt_password(settings::DEFAULT_ZVT_PASSWORD) {}

std::string usage() {
  return fmt::format(
      "kestrun [options]   installs what the manifest names on this register; run as admin\n"
      "\n"
      "  --manifest URL         default {}\n"
      "  --only a,b             just these of uv, gateway, startup, bridge\n"
      "  --version NAME=VER     pin a component to a release in the manifest (repeatable), e.g. "
      "rollback\n"
      "  --dry-run              plan and report, change nothing\n"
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
      "  --version              print the version",
      settings::DEFAULT_MANIFEST, settings::DEFAULT_ZVT_PASSWORD);
}

Result<std::string> component(std::string_view name) {
  for (auto known : COMPONENTS) {
    if (name == known) return std::string(name);
  }
  return fail(fmt::format("unknown component {}, known: uv, gateway, startup, bridge",
                          quoted_form(name)));
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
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

Result<std::vector<std::string>> parse_only(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view piece =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    names.push_back(TRY(component(trim(piece))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

Result<std::pair<std::string, std::string>> parse_pin(std::string_view value) {
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) return fail("--version wants NAME=VERSION");
  std::string name = TRY(component(value.substr(0, eq)));
  return std::pair{name, std::string(value.substr(eq + 1))};
}

bool takes_value(std::string_view arg) {
  static constexpr std::string_view WITH_VALUE[] = {
      "--manifest", "--only",         "--site",          "--pos-name",         "--terminal",
      "--wait-idle", "--zvt-password", "--lock-token", "--updated-from", "--till-ip",
      "--ec-ip-difference", "--version"};
  for (auto name : WITH_VALUE) {
    if (arg == name) return true;
  }
  return false;
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--version") return ShowVersion{};
  Opts opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return ShowUsage{};
    if (arg == "--dry-run") {
      opts.dry_run = true;
    } else if (arg == "--json") {
      opts.json = true;
    } else if (arg == "--no-reboot") {
      opts.no_reboot = true;
    } else if (arg == "--no-self-update") {
      opts.no_self_update = true;
    } else if (arg == "--force") {
      opts.force = true;
    } else if (takes_value(arg)) {
      if (i + 1 >= args.size()) return ParseError{fmt::format("{} needs a value", arg)};
      const std::string& value = args[++i];
      if (arg == "--manifest") {
        opts.manifest = value;
      } else if (arg == "--only") {
        auto only = parse_only(value);
        if (!only) return ParseError{only.error()};
        opts.only = std::move(*only);
      } else if (arg == "--site") {
        opts.site = value;
      } else if (arg == "--pos-name") {
        opts.pos_name = value;
      } else if (arg == "--terminal") {
        opts.terminal = value;
      } else if (arg == "--wait-idle") {
        auto secs = parse_wait_idle(value);
        if (!secs) return ParseError{secs.error()};
        opts.wait_idle = *secs;
      } else if (arg == "--zvt-password") {
        auto n = parse_u64(value);
        if (!n) return ParseError{fmt::format("--zvt-password: {}", n.error())};
        opts.zvt_password = *n;
      } else if (arg == "--lock-token") {
        opts.lock_token = value;
      } else if (arg == "--updated-from") {
        opts.updated_from = value;
      } else if (arg == "--version") {
        auto pin = parse_pin(value);
        if (!pin) return ParseError{pin.error()};
        opts.versions.insert_or_assign(pin->first, pin->second);
      } else {  // --till-ip, --ec-ip-difference: retired
        say(fmt::format("{} is ignored; name a new till's terminal with --terminal", arg));
      }
    } else {
      return ParseError{fmt::format("unknown argument {}; --help lists them", quoted_form(arg))};
    }
  }
  return opts;
}

}  // namespace kestrun
