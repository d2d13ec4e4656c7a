// kestrun-publish's command line: one command word, its operands and its options in any order.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>

#include "deploy/components.h"
#include "deploy/opts.h"
#include "deploy/refusal.h"
#include "deploy/report.h"
#include "files/file_ops.h"
#include "manifest/accept.h"
#include "manifest/signature.h"
#include "publish/publish.h"
#include "util/console.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun::publish {

namespace {

// One row of a subcommand's option table, written in the order name, value, repeat: {"--check",
// true, true} takes a value and may recur, {"--clear"} is a bare flag allowed once. scan() accepts
// nothing that is missing from the table it is given.
struct Spec {
  std::string_view name;
  // True when the option consumes the argument after it.
  bool value = false;
  // True when the option may be given more than once; otherwise a second use is refused.
  bool repeat = false;
};

// What scan() found: operands in the order typed, and options keyed by their full spelling, dashes
// included. Each option holds one string per use, and a bare flag holds one empty string, so has()
// answers for flags and valued options alike.
struct Parsed {
  std::vector<std::string> operands;
  std::map<std::string, std::vector<std::string>, std::less<>> options;

  bool has(std::string_view name) const { return options.contains(name); }
  // Gives the first value only, which suits options that cannot repeat; repeatable ones are read
  // whole through options.at(). front() is sound because scan() creates an entry only by pushing a
  // value into it.
  std::optional<std::string> value(std::string_view name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second.front();
  }
};

// Travels through scan()'s error channel to stop the parse early, but is no failure:
// publish_main() answers it with the usage on stdout and EXIT_OK.
struct Help {};

// Returns the bare std::unexpected, which converts to CommandResult of any type, so every helper
// and run_ function here can return it directly.
std::unexpected<Refusal> usage_error(std::string message) { return refuse(std::move(message)); }

// The operands and options after the command word; --help anywhere asks for the usage.
std::expected<Parsed, std::variant<Refusal, Help>> scan(std::string_view command,
                                                        std::span<const std::string> args,
                                                        std::span<const Spec> specs) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are read left to right, so an error in an earlier argument is reported before a
    // later --help is reached.
    if (arg == "--help" || arg == "-h") return std::unexpected(Help{});
    // Only a leading double dash marks an option. A single dash, as in "-x", makes an operand, and
    // so does a lone "--", which does not end the options.
    if (!arg.starts_with("--") || arg == "--") {
      out.operands.push_back(arg);
      continue;
    }
    // The whole argument must equal a table name, so "--keep=3" is an unknown option; the value
    // has to be the next argument.
    auto spec = std::ranges::find(specs, std::string_view(arg), &Spec::name);
    if (spec == specs.end()) {
      return std::unexpected(
          Refusal::refused(fmt::format("{}: unknown option {}", command, quoted_form(arg))));
    }
    // Tested before the value is read, so a second "--url" is reported as given twice even when
    // nothing follows it.
    if (!spec->repeat && out.has(arg)) {
      return std::unexpected(Refusal::refused(fmt::format("{} given twice", arg)));
    }
    std::string value;
    if (spec->value) {
      // The last argument has no successor, and this test keeps the args[++i] below inside the
      // span.
      if (i + 1 == args.size()) {
        return std::unexpected(Refusal::refused(fmt::format("{} needs a value", arg)));
      }
      // Advancing i here keeps the loop from reading the value again as an operand or option. The
      // value is taken as it stands, even if it begins with dashes.
      value = args[++i];
    }
    // A bare flag pushes its empty string too; without that entry has() would not see it.
    out.options[arg].push_back(std::move(value));
  }
  return out;
}

// Each run_ function calls this before it indexes parsed.operands, since the exact count is what
// makes those subscripts valid. The names serve only the message: two operands to promote give
// "promote takes MANIFEST COMPONENT VERSION, got 2 operand(s)".
CommandResult<void> operands(std::string_view command, const Parsed& parsed, std::size_t count,
                             std::string_view names) {
  if (parsed.operands.size() == count) return {};
  return usage_error(
      fmt::format("{} takes {}, got {} operand(s)", command, names, parsed.operands.size()));
}

// For options that take a value and must be present. Only absence is refused here: an empty string
// given as the value is passed on to the caller.
CommandResult<std::string> required(const Parsed& parsed, std::string_view name) {
  if (auto v = parsed.value(name)) return *v;
  return usage_error(fmt::format("{} is required", name));
}

// scan() checks each option by itself, so rules between options, such as the two reboot flags
// excluding each other, belong in run_add().
constexpr Spec ADD_SPECS[] = {
    {"--url", true},   {"--requires-reboot"},  {"--no-requires-reboot"}, {"--keep", true},
    {"--allow-older"}, {"--allow-older-date"}, {"--check", true, true},  {"--unchecked"}};
constexpr Spec PIN_SPECS[] = {{"--clear"}, {"--allow-older-date"}, {"--new-site"}};
// Shared by promote, remove and set-reboot, so an option added here is accepted by all three.
constexpr Spec EDIT_SPECS[] = {{"--allow-older-date"}};
constexpr Spec CHECK_SPECS[] = {{"--base", true},
                                {"--ca-file", true},
                                {"--key-file", true, true},
                                {"--site", true, true},
                                {"--signatures-required", true}};
constexpr Spec DIFF_SPECS[] = {{"--ca-file", true}};
constexpr Spec KEYGEN_SPECS[] = {{"--out", true}};
constexpr Spec SIGN_SPECS[] = {
    {"--key", true, true}, {"--no-expires"}, {"--expires", true}, {"--replace"}};
// The --version here belongs to plan and takes NAME=VERSION; publish_main() treats --version as a
// request for the program's own version only when it is the first word.
constexpr Spec PLAN_SPECS[] = {{"--state", true}, {"--site", true}, {"--version", true, true},
                               {"--only", true},  {"--scale"},      {"--json"}};

// An edit changes the manifest's bytes, so a signature beside it no longer matches them. It is
// left in place: a till built with keys refuses the pair until the manifest is signed again.
void warn_if_signed(const std::filesystem::path& manifest) {
  // The error_code overload makes a failed lookup count as no signature instead of throwing, so an
  // edit already written is not turned into a failure by this check.
  std::error_code ec;
  const auto sig = signature_path(manifest);
  if (std::filesystem::exists(sig, ec)) {
    write_stderr(fmt::format("kestrun-publish: {} no longer matches: sign the manifest again\n",
                             display(sig)));
  }
}

// What an edit that wrote the manifest prints: what it did, its notes, then the stale signature.
void edited(const std::filesystem::path& manifest, std::string_view what, const Notes& notes) {
  // Callers come here only once the edit has succeeded, because the line states it as done. Notes
  // go to stdout with it, while the signature warning goes to stderr.
  write_stdout(fmt::format("{}: {}\n", display(manifest), what));
  for (const std::string& note : notes) {
    write_stdout(fmt::format("{}: {}\n", display(manifest), note));
  }
  warn_if_signed(manifest);
}

// Turns the parsed line into AddArgs, then hands the work to add(). Every check of the command
// line comes before that call, so a bad option is refused with the manifest untouched.
CommandResult<void> run_add(const Parsed& p, Clock& clock) {
  TRY(operands("add", p, 4, "MANIFEST COMPONENT VERSION FILE"));
  AddArgs a;
  a.manifest = path_from_utf8(p.operands[0]);
  a.component = p.operands[1];
  a.version = p.operands[2];
  a.file = path_from_utf8(p.operands[3]);
  auto url = required(p, "--url");
  if (!url) return std::unexpected(url.error());
  a.url = *url;
  // Both flags pass scan(), and without this test the later assignment would win and silently set
  // false.
  if (p.has("--requires-reboot") && p.has("--no-requires-reboot")) {
    return usage_error("--requires-reboot and --no-requires-reboot: choose one");
  }
  // With neither flag, requires_reboot is left as AddArgs initialises it, which lets add() tell
  // "not given" from an explicit false.
  if (p.has("--requires-reboot")) a.requires_reboot = true;
  if (p.has("--no-requires-reboot")) a.requires_reboot = false;
  a.allow_older = p.has("--allow-older");
  a.allow_older_date = p.has("--allow-older-date");
  if (p.has("--check")) a.check = p.options.at("--check");
  a.unchecked = p.has("--unchecked");
  if (auto keep = p.value("--keep")) {
    auto n = parse_u64(*keep);
    if (!n) return usage_error(fmt::format("--keep: {}", n.error()));
    // Clamps for platforms where size_t is narrower than 64 bits: with 32 bits, 5000000000 becomes
    // 4294967295 instead of wrapping to 705032704. With a 64-bit size_t the value is unchanged.
    a.keep = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
  }
  auto notes = add(a, clock.wall());
  if (!notes) return std::unexpected(notes.error());
  edited(a.manifest, fmt::format("{} {} is current", a.component, a.version), *notes);
  return {};
}

// One command with two shapes: --clear drops the VERSION operand, so the flag is read first and
// decides how many operands are right.
CommandResult<void> run_pin(const Parsed& p, Clock& clock) {
  const bool clear = p.has("--clear");
  TRY(operands("pin", p, clear ? 3 : 4,
               clear ? "MANIFEST SITE COMPONENT with --clear" : "MANIFEST SITE COMPONENT VERSION"));
  // Positional initialisation, so the values must follow the order of PinArgs' members. The
  // version starts as nullopt, since operands[3] exists only without --clear.
  PinArgs a{path_from_utf8(p.operands[0]), p.operands[1],      p.operands[2], std::nullopt,
            p.has("--allow-older-date"),   p.has("--new-site")};
  if (!clear) a.version = p.operands[3];
  TRY(pin(a, clock.wall()));
  // The version is dereferenced only in the branch without --clear, where it has been set.
  edited(a.manifest,
         clear ? fmt::format("site {} no longer pins {}", quoted_form(a.site), a.component)
               : fmt::format("site {} pins {} {}", quoted_form(a.site), a.component, *a.version),
         {});
  return {};
}

// The HTTPS options of --ca-file: an authority to trust besides the system's (Linux only).
CommandResult<fetch::https::Options> https_options(const Parsed& p) {
  // Left at its defaults when --ca-file is absent. check and diff both go through here, so the
  // Windows refusal is the same for each and comes before anything is read.
  fetch::https::Options https;
  if (auto ca = p.value("--ca-file")) {
#ifdef _WIN32
    return usage_error(
        "--ca-file: kestrun-publish.exe trusts the system's certificate store "
        "alone; add the authority there");
#else
    https.ca_file = path_from_utf8(*ca);
#endif
  }
  return https;
}

// Settles which keys are trusted and how many must sign, runs check_manifest(), then prints its
// findings group by group. Problems alone decide the result; warnings, notes and unchecked items
// leave it a success.
CommandResult<void> run_check(const Parsed& p, Clock& clock) {
  TRY(operands("check", p, 1, "MANIFEST"));
  const std::string& location = p.operands[0];
  auto https = https_options(p);
  if (!https) return std::unexpected(https.error());
  std::vector<ecdsa::PublicKey> trusted;
  // One signature is enough unless built-in keys bring their own count or --signatures-required
  // says otherwise.
  std::size_t required = 1;
  std::string keys_from = "--key-file key(s)";
  // Key files replace the built-in keys rather than adding to them. One file may hold several
  // keys, and those of all the files are pooled in trusted.
  if (p.has("--key-file")) {
    for (const std::string& file : p.options.at("--key-file")) {
      auto keys = read_key_file(path_from_utf8(file));
      if (!keys) return std::unexpected(keys.error());
      trusted.insert(trusted.end(), keys->begin(), keys->end());
    }
  } else {
    auto built_in = manifest::parse_keys(manifest::built_in_keys());
    if (!built_in) return usage_error(fmt::format("built in: {}", built_in.error()));
    trusted = std::move(*built_in);
    keys_from = "this build's key(s)";
    // With no built-in keys the count stays at 1, so the build's figure is used only together with
    // the build's keys.
    if (!trusted.empty()) required = manifest::built_in_signatures_required();
  }
  if (auto given = p.value("--signatures-required")) {
    auto n = parse_u64(*given);
    // Testing !n first keeps *n from being read after a failed parse. With two trusted keys, 1 and
    // 2 pass and 3 is refused; with none, every number is refused, since even 1 exceeds 0.
    if (!n || *n == 0 || *n > trusted.size()) {
      return usage_error(
          fmt::format("--signatures-required: {} is not a number from 1 to the {} "
                      "trusted key(s)",
                      quoted_form(*given), trusted.size()));
    }
    required = static_cast<std::size_t>(*n);
  }
  fetch::RealNetwork network(files::real_file_ops(), *https);
  CheckArgs args{location, p.value("--base"), trusted, keys_from, {}, required};
  // Without --site the list stays empty.
  if (p.has("--site")) args.sites = p.options.at("--site");
  const Checked found = check_manifest(args, clock, network);
  const auto& problems = found.problems;
  // A server's or a file's words may be in them: each printed as one line, its controls escaped.
  for (const std::string& problem : problems) write_stdout(escape_controls(problem) + "\n");
  for (const std::string& warning : found.warnings) {
    write_stdout(fmt::format("warning: {}\n", escape_controls(warning)));
  }
  for (const std::string& note : found.notes) {
    write_stdout(fmt::format("note: {}\n", escape_controls(note)));
  }
  for (const std::string& done : found.checked) {
    write_stdout(fmt::format("checked: {}\n", escape_controls(done)));
  }
  for (const std::string& left : found.skipped) {
    write_stdout(fmt::format("not checked: {}\n", escape_controls(left)));
  }
  // Comes after all the printing, so the full findings are on stdout before the one-line count
  // reaches stderr through publish_main().
  if (!problems.empty()) {
    return std::unexpected(
        Refusal::not_ok(fmt::format("{}: {} problem(s)", location, problems.size())));
  }
  write_stdout(fmt::format("{}: no problems\n", location));
  return {};
}

// The clock goes unused and unnamed, but the parameter must stay: publish_main() calls every
// command through one function pointer type.
CommandResult<void> run_keygen(const Parsed& p, Clock&) {
  TRY(operands("keygen", p, 0, "no operands"));
  auto out = required(p, "--out");
  if (!out) return std::unexpected(out.error());
  auto key = keygen(path_from_utf8(*out));
  if (!key) return std::unexpected(key.error());
  // Only the public half is printed.
  write_stdout(fmt::format("public key: {}\nkey id: {}\n", ecdsa::to_base64(*key), key->id));
  return {};
}

CommandResult<void> run_sign(const Parsed& p, Clock& clock) {
  TRY(operands("sign", p, 1, "MANIFEST"));
  SignArgs a;
  a.manifest = path_from_utf8(p.operands[0]);
  // --key may repeat, so it is tested with has() and read through options.at(); required() would
  // return just the first.
  if (!p.has("--key")) return usage_error("--key is required");
  for (const std::string& key : p.options.at("--key")) a.keys.push_back(path_from_utf8(key));
  a.no_expires = p.has("--no-expires");
  a.replace = p.has("--replace");
  if (auto expires = p.value("--expires")) {
    auto valid_for = parse_duration(*expires);
    if (!valid_for) return std::unexpected(valid_for.error());
    a.expires_in = *valid_for;
  }
  // Read once and used both for signing and for the expiry printed below. A second reading could
  // print a time that differs from the one sign() was given.
  const auto now = clock.wall();
  auto done = sign(a, now);
  if (!done) return std::unexpected(done.error());
  const std::string sig = display(signature_path(a.manifest));
  // Printed only when --expires was given.
  if (a.expires_in) {
    write_stdout(
        fmt::format("{}: expires {}\n", display(a.manifest), rfc3339(now + *a.expires_in)));
  }
  for (const std::string& id : done->dropped) {
    write_stdout(
        fmt::format("{}: dropped the signature by key {}: it signed other bytes (the "
                    "manifest changed since); that key signs again\n",
                    sig, id));
  }
  for (const ecdsa::PublicKey& key : done->signers) {
    write_stdout(fmt::format("{}: signed by key {}\n", sig, key.id));
  }
  // The full list holds more than this run's signers when signatures by other keys were kept. With
  // one signer and three signatures in all, the three ids are listed; when the counts match, the
  // lines above have already named everyone.
  if (done->all.size() > done->signers.size()) {
    std::string ids;
    // The separator goes before each id but the first, giving "a, b, c" with nothing trailing.
    for (const std::string& id : done->all) ids += (ids.empty() ? "" : ", ") + id;
    write_stdout(fmt::format("{}: {} signatures: {}\n", sig, done->all.size(), ids));
  }
  // Warnings go to stderr and do not change the result: the command still succeeds.
  for (const std::string& warning : done->warnings) {
    write_stderr(fmt::format("kestrun-publish: warning: {}\n", escape_controls(warning)));
  }
  return {};
}

CommandResult<void> run_promote(const Parsed& p, Clock& clock) {
  TRY(operands("promote", p, 3, "MANIFEST COMPONENT VERSION"));
  ReleaseArgs a{path_from_utf8(p.operands[0]), p.operands[1], p.operands[2],
                p.has("--allow-older-date")};
  // Unlike add() and remove(), promote() hands back no notes, hence the empty list passed to
  // edited().
  TRY(promote(a, clock.wall()));
  edited(a.manifest, fmt::format("{} {} is current", a.component, a.version), {});
  return {};
}

CommandResult<void> run_remove(const Parsed& p, Clock& clock) {
  TRY(operands("remove", p, 3, "MANIFEST COMPONENT VERSION"));
  // Shares ReleaseArgs with promote and set-reboot, so all three fill it from the same three
  // operands.
  ReleaseArgs a{path_from_utf8(p.operands[0]), p.operands[1], p.operands[2],
                p.has("--allow-older-date")};
  auto notes = remove(a, clock.wall());
  if (!notes) return std::unexpected(notes.error());
  edited(a.manifest, fmt::format("{} {} removed", a.component, a.version), *notes);
  return {};
}

CommandResult<void> run_set_reboot(const Parsed& p, Clock& clock) {
  TRY(operands("set-reboot", p, 3, "MANIFEST COMPONENT true|false"));
  // The true|false word travels in the version member, so a.version below is the flag's text, not
  // a release.
  ReleaseArgs a{path_from_utf8(p.operands[0]), p.operands[1], p.operands[2],
                p.has("--allow-older-date")};
  auto notes = set_reboot(a, clock.wall());
  if (!notes) return std::unexpected(notes.error());
  // A note means nothing was written: the flag was already so.
  if (notes->empty()) {
    edited(a.manifest, fmt::format("{} requires_reboot {}", a.component, a.version), {});
  }
  for (const std::string& note : *notes) {
    write_stdout(fmt::format("{}: {}\n", display(a.manifest), note));
  }
  return {};
}

// A manifest as kestrun reads it, from a path or an https:// address.
CommandResult<manifest::Manifest> read_for_review(const std::string& location, Clock& clock,
                                                  const fetch::https::Options& https = {}) {
  // Fetching and parsing fail separately: a read error is passed on as it is, while a parse error
  // gets the location in front, which tells diff's user which of the two manifests is bad.
  fetch::RealNetwork network(files::real_file_ops(), https);
  auto read = manifest::read_manifest(network, location, clock, false);
  if (!read) return usage_error(std::move(read).error());
  auto m = readable(read->text);
  if (!m) return usage_error(fmt::format("{}: {}", location, m.error().message));
  return std::move(*m);
}

CommandResult<void> run_show(const Parsed& p, Clock& clock) {
  TRY(operands("show", p, 1, "MANIFEST"));
  // show has no --ca-file, so the default HTTPS options apply.
  auto m = read_for_review(p.operands[0], clock);
  if (!m) return std::unexpected(m.error());
  // The lines carry text from a manifest that may have come from a server, so control characters
  // are escaped before they reach the terminal.
  for (const std::string& line : show(*m)) write_stdout(escape_controls(line) + "\n");
  return {};
}

CommandResult<void> run_diff(const Parsed& p, Clock& clock) {
  TRY(operands("diff", p, 2, "OLD NEW"));
  auto https = https_options(p);
  if (!https) return std::unexpected(https.error());
  // Both manifests are read with the same HTTPS options, OLD first, and the first failure ends the
  // command before anything is compared.
  auto before = read_for_review(p.operands[0], clock, *https);
  if (!before) return std::unexpected(before.error());
  auto after = read_for_review(p.operands[1], clock, *https);
  if (!after) return std::unexpected(after.error());
  const std::vector<std::string> lines = diff(*before, *after);
  // Finding differences is a normal result, so the status is success whether or not there are
  // lines to print.
  if (lines.empty()) write_stdout("no differences\n");
  for (const std::string& line : lines) write_stdout(escape_controls(line) + "\n");
  return {};
}

CommandResult<void> run_plan(const Parsed& p, Clock& clock) {
  TRY(operands("plan", p, 1, "MANIFEST"));
  PlanArgs a;
  a.manifest = p.operands[0];
  if (auto state = p.value("--state")) a.state = path_from_utf8(*state);
  a.site = p.value("--site");
  if (auto only = p.value("--only")) {
    // Parsed before the network is set up, so a bad component name is refused without reading the
    // manifest.
    auto names = component_list(*only);
    if (!names) return usage_error(fmt::format("--only: {}", names.error()));
    a.only = std::move(*names);
  }
  a.scale = p.has("--scale");
  if (p.has("--version")) {
    for (const std::string& pair : p.options.at("--version")) {
      // Splits at the first '=', so "gateway=1.2=b" gives the name gateway and the version
      // "1.2=b". "gateway=" passes with an empty version, while text without '=' is refused.
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        return usage_error(
            fmt::format("--version: expected NAME=VERSION, got {}", quoted_form(pair)));
      }
      auto name = component(std::string_view(pair).substr(0, eq));
      if (!name) return usage_error(fmt::format("--version: {}", name.error()));
      // Assignment means a component named twice keeps the version given last.
      a.versions[*name] = pair.substr(eq + 1);
    }
  }
  fetch::RealNetwork network(files::real_file_ops());
  auto report = plan(a, clock, network);
  if (!report) return std::unexpected(report.error());
  if (p.has("--json")) {
    print_json(*report);
  } else {
    print_human(*report);
  }
  // The report is printed first, in either format, so a failing plan still shows its details
  // before the error status is returned.
  if (!report->ok) return std::unexpected(Refusal::not_ok("the plan fails"));
  return {};
}

}  // namespace

// Written by hand, not built from the Spec tables, so a change to an option or a command has to be
// made here as well. The text has no final newline; publish_main() adds it when printing.
std::string usage() {
  return "kestrun-publish COMMAND ...   makes and checks kestrun manifests\n"
         "\n"
         "  add MANIFEST COMPONENT VERSION FILE --url URL "
         "[--requires-reboot|--no-requires-reboot]\n"
         "      [--keep N] [--allow-older] [--check ARG ...] [--unchecked]\n"
         "                           FILE becomes the current release of COMPONENT (uv, gateway,\n"
         "                           startup, bridge, or deployer for kestrun itself); the old\n"
         "                           one moves to previous, which keeps N (default 5) and every\n"
         "                           release a site pins; each one dropped is named;\n"
         "                           requires_reboot stays the component's unless given; each\n"
         "                           --check gives one argument of the release's check, run\n"
         "                           once it is in place (gateway: the program with them;\n"
         "                           startup, bridge: uv run --offline --no-sync with them);\n"
         "                           FILE is read as a till reads it (refused if a till would\n"
         "                           fail on it, unless --unchecked), kestrun's version compared\n"
         "                           with the one its program states, and refused under a\n"
         "                           version or url MANIFEST.history names with other bytes\n"
         "  pin MANIFEST SITE COMPONENT VERSION|--clear [--new-site]\n"
         "                           hold COMPONENT at a listed release on tills of SITE; a site\n"
         "                           the manifest has no entry for needs --new-site\n"
         "  promote MANIFEST COMPONENT VERSION\n"
         "                           a previous release becomes current again (a roll-back); the\n"
         "                           current one moves to previous\n"
         "  remove MANIFEST COMPONENT VERSION\n"
         "                           a previous release leaves the manifest (not while pinned)\n"
         "  set-reboot MANIFEST COMPONENT true|false\n"
         "                           set the component's requires_reboot\n"
         "  show MANIFEST            components, releases, pins and the files named\n"
         "  diff OLD NEW [--ca-file PEM]\n"
         "                           what changes for the tills between two manifests\n"
         "  check MANIFEST [--base URL-or-folder] [--site NAME ...] [--ca-file PEM]\n"
         "      [--key-file FILE ...] [--signatures-required K]\n"
         "                           every problem, one a line, then what was checked and what\n"
         "                           not; with --base every file is read from there, its SHA-256\n"
         "                           compared and its contents looked at as a till reads them;\n"
         "                           with --site NAME for every site the fleet uses, a sites\n"
         "                           entry none of them names is a problem; status 1 if any;\n"
         "                           --ca-file trusts that authority for https:// (Linux only);\n"
         "                           with trusted keys (each --key-file: a public key as keygen\n"
         "                           prints it, or a private key; else this build's own keys)\n"
         "                           MANIFEST.sig is checked too, K of them signing (default:\n"
         "                           the build's count, 1 with --key-file); without keys a\n"
         "                           signature of other bytes is a problem all the same\n"
         "  keygen --out FILE        a new signing key: the private key into the new FILE, the\n"
         "                           public key (for KESTRUN_TRUSTED_KEYS) and its id printed\n"
         "  sign MANIFEST --key FILE [--key FILE ...] [--expires DURATION|--no-expires] "
         "[--replace]\n"
         "                           adds one signature of MANIFEST's bytes per key to\n"
         "                           MANIFEST.sig, keeping the others' of the same bytes (not\n"
         "                           with --replace) and dropping those of other bytes;\n"
         "                           --expires (28d, 12h, 4w) first sets expires that far ahead;\n"
         "                           refused for a generated_at over 5 minutes ahead, and without\n"
         "                           expires unless --no-expires; warns of one over 90 days\n"
         "  plan MANIFEST [--state installed.json] [--site S] [--version NAME=VER ...]\n"
         "      [--only a,b] [--scale] [--json]\n"
         "                           what kestrun --dry-run reports on a till with that state\n"
         "                           (none: a new till), a scale attached with --scale\n"
         "  --version                print this program's version\n"
         "  --help                   print this text\n"
         "\n"
         "Edits (add, pin, promote, remove, set-reboot) write MANIFEST through MANIFEST.tmp and a\n"
         "rename, keep its layout and the keys they do not know, and set generated_at to now,\n"
         "never earlier than it was unless --allow-older-date; sign again after each. Exit\n"
         "status: 0 ok, 1 problems or failure, 2 bad usage or refused.";
}

// Picks a table and a function by the command word, lets scan() check the rest against the table,
// then runs the function. The int returned is the exit status, and errors from scan() and the
// commands carry theirs in Refusal::status.
int publish_main(const std::vector<std::string>& args, Clock& clock) {
  // Every error goes out through here, so the prefix and the escaping are applied in one place;
  // messages may quote arguments or text that was read.
  auto say_error = [](std::string_view message) {
    write_stderr(fmt::format("kestrun-publish: {}\n", escape_controls(message)));
  };
  // args holds no program name: its first element is the command word, and front() below needs at
  // least one element.
  if (args.empty()) {
    say_error("no command; --help prints the usage");
    return EXIT_REFUSED;
  }
  const std::string& command = args.front();
  if (command == "--help" || command == "-h" || command == "help") {
    write_stdout(usage() + "\n");
    return EXIT_OK;
  }
  if (command == "--version") {
    write_stdout(fmt::format("kestrun-publish {}\n", VERSION));
    return EXIT_OK;
  }
  // A view onto one of the static tables above, so nothing is copied and the rows outlive the
  // parse.
  std::span<const Spec> specs;
  // Never null when called: each branch below sets it, and the last one returns.
  CommandResult<void> (*chosen)(const Parsed&, Clock&) = nullptr;
  if (command == "add") {
    specs = ADD_SPECS;
    chosen = run_add;
  } else if (command == "pin") {
    specs = PIN_SPECS;
    chosen = run_pin;
  } else if (command == "promote") {
    specs = EDIT_SPECS;
    chosen = run_promote;
  } else if (command == "remove") {
    specs = EDIT_SPECS;
    chosen = run_remove;
  } else if (command == "set-reboot") {
    specs = EDIT_SPECS;
    chosen = run_set_reboot;
  } else if (command == "show") {
    // An empty table makes scan() refuse every option but --help and -h.
    specs = {};
    chosen = run_show;
  } else if (command == "diff") {
    specs = DIFF_SPECS;
    chosen = run_diff;
  } else if (command == "check") {
    specs = CHECK_SPECS;
    chosen = run_check;
  } else if (command == "keygen") {
    specs = KEYGEN_SPECS;
    chosen = run_keygen;
  } else if (command == "sign") {
    specs = SIGN_SPECS;
    chosen = run_sign;
  } else if (command == "plan") {
    specs = PLAN_SPECS;
    chosen = run_plan;
  } else {
    say_error(fmt::format("unknown command {}; --help prints the usage", quoted_form(command)));
    return EXIT_REFUSED;
  }
  // Skips the command word. With a command alone the span is empty, and the operand count check in
  // the command then decides whether that is enough.
  auto parsed = scan(command, std::span(args).subspan(1), specs);
  if (!parsed) {
    // Help must be told apart before std::get<Refusal>, which would throw on it.
    if (std::holds_alternative<Help>(parsed.error())) {
      write_stdout(usage() + "\n");
      return EXIT_OK;
    }
    const Refusal& f = std::get<Refusal>(parsed.error());
    say_error(f.message);
    return f.status;
  }
  // The commands print their own results on stdout; only the failure message and its status are
  // handled here.
  auto done = chosen(*parsed, clock);
  if (!done) {
    say_error(done.error().message);
    return done.error().status;
  }
  return EXIT_OK;
}

}  // namespace kestrun::publish
