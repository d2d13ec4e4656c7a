// parse_args: outcomes, values, and the exact error texts.
#include "main/options.h"

#include <gtest/gtest.h>

#include "build_settings.h"

namespace kestrun {
namespace {

using Args = std::vector<std::string>;

// Any outcome but Opts is recorded as a failure, with the parser's message when there is one, and
// default Opts come back. The caller's later checks then still run, where a plain std::get on the
// wrong alternative would throw.
Opts parse_ok(const Args& args) {
  auto outcome = parse_args(args);
  if (auto* err = std::get_if<ParseError>(&outcome)) ADD_FAILURE() << err->message;
  EXPECT_TRUE(std::holds_alternative<Opts>(outcome));
  return std::holds_alternative<Opts>(outcome) ? std::get<Opts>(outcome) : Opts{};
}

// When the arguments parse after all, this records a failure and returns an empty string. The
// pointer is therefore not dereferenced when null, and a caller comparing texts fails a second
// time with the text it wanted.
std::string parse_err(const Args& args) {
  auto outcome = parse_args(args);
  auto* err = std::get_if<ParseError>(&outcome);
  EXPECT_NE(err, nullptr);
  return err ? err->message : "";
}

TEST(ParseArgs, NoArgumentsGiveTheDefaults) {
  Opts o = parse_ok({});
  EXPECT_EQ(o.manifest, settings::DEFAULT_MANIFEST);
  EXPECT_FALSE(o.only);
  EXPECT_TRUE(o.versions.empty());
  EXPECT_EQ(o.wait_idle, std::chrono::seconds(120));
  EXPECT_EQ(o.zvt_password, settings::DEFAULT_ZVT_PASSWORD);
  EXPECT_FALSE(o.dry_run || o.json || o.no_reboot || o.no_self_update || o.force ||
               o.download_only);
  EXPECT_FALSE(o.max_rate);
  // These members are tested for presence, not content: an option given with an empty value would
  // count as set here.
  EXPECT_FALSE(o.site || o.pos_name || o.terminal || o.updated_from || o.lock_token);
}

TEST(ParseArgs, UsageAndVersionOutcomes) {
  // Alone on the command line --version asks for the program's version. After another argument, or
  // with one following, it is the pinning option and wants NAME=VERSION; ErrorTexts and
  // EveryValueOption cover those readings.
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse_args({"--version"})));
  EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse_args({"-h"})));
  // Arguments are read from left to right and --help ends the reading, so "--bogus" behind it is
  // not reached. The check below swaps the order and gets the error.
  EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse_args({"--dry-run", "--help", "--bogus"})));
  // A bad argument before --help wins over it.
  EXPECT_EQ(parse_err({"--bogus", "--help"}), "unknown argument \"--bogus\"; --help lists them");
}

TEST(ParseArgs, EveryValueOption) {
  Opts o = parse_ok({"--manifest",
                     "a",
                     "--manifest",
                     "https://x/deploy/manifest.json",
                     "--site",
                     "--json",
                     "--pos-name",
                     "",
                     "--terminal",
                     "nonsense",
                     "--lock-token",
                     "t0k",
                     "--updated-from",
                     "0.1.0",
                     "--only",
                     " uv , gateway",
                     "--dry-run",
                     "--dry-run",
                     "--no-reboot",
                     "--no-self-update",
                     "--force",
                     "--version",
                     "bridge=1.4.0",
                     "--version",
                     "bridge=1.5.0",
                     "--version",
                     "uv==x=y",
                     "--zvt-password",
                     "0012",
                     "--wait-idle",
                     "2m",
                     "--manifest-sha256",
                     std::string(63, 'a') + "F"});
  EXPECT_EQ(o.manifest, "https://x/deploy/manifest.json");
  EXPECT_EQ(o.site, "--json");
  EXPECT_FALSE(o.json);  // taken as the site's value
  EXPECT_EQ(o.pos_name, "");
  EXPECT_EQ(o.terminal, "nonsense");
  EXPECT_EQ(o.lock_token, "t0k");
  EXPECT_EQ(o.updated_from, "0.1.0");
  EXPECT_EQ(o.manifest_sha256, std::string(63, 'a') + "F");
  EXPECT_EQ(o.only, (std::vector<std::string>{"uv", "gateway"}));
  EXPECT_TRUE(o.dry_run && o.no_reboot && o.no_self_update && o.force);
  EXPECT_EQ(o.versions, (std::map<std::string, std::string>{{"bridge", "1.5.0"}, {"uv", "=x=y"}}));
  EXPECT_EQ(o.zvt_password, 12u);
  EXPECT_EQ(o.wait_idle, std::chrono::seconds(120));
}

TEST(ParseArgs, OnlyKeepsDuplicatesAndReplacesWhole) {
  EXPECT_EQ(parse_ok({"--only", "uv,uv"}).only, (std::vector<std::string>{"uv", "uv"}));
  // A second --only replaces the list as a whole, unlike --version, whose pins add up by name.
  EXPECT_EQ(parse_ok({"--only", "uv", "--only", "bridge"}).only,
            (std::vector<std::string>{"bridge"}));
  // An empty version after "=" passes the parser and is stored as an empty string; only a missing
  // "=" is refused.
  EXPECT_EQ(parse_ok({"--version", "gateway=", "--json"}).versions.at("gateway"), "");
}

TEST(ParseArgs, WaitIdleForms) {
  const std::pair<const char*, long> ok[] = {{"2m", 120}, {"120s", 120}, {"120", 120}, {"+5", 5},
                                             {"0", 0},    {"0m", 0},     {"+1m", 60}};
  for (auto [text, secs] : ok) {
    EXPECT_EQ(parse_ok({"--wait-idle", text}).wait_idle.count(), secs) << text;
  }
  for (const char* text : {"5h", "-5", "m", "s", "", "1.5", " 5", "5 ", "1ms", "+",
                           "99999999999999999999", "307445734561825861m"}) {
    EXPECT_EQ(parse_err({"--wait-idle", text}),
              std::string("--wait-idle \"") + text + "\": seconds, like 120 or 120s or 2m")
        << text;
  }
}

TEST(ParseArgs, MaxRateForms) {
  const std::pair<const char*, std::uint64_t> ok[] = {
      {"2048", 2048},
      {"1", 1},
      {"+7", 7},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"1M", 1048576},
      {"3m", 3145728},
      {"0001K", 1024},
      {"18446744073709551615", UINT64_MAX},
      {"17592186044415M", 17592186044415ull * 1048576},
  };
  for (auto [text, rate] : ok) {
    EXPECT_EQ(parse_ok({"--max-rate", text}).max_rate, rate) << text;
  }
  for (const char* text : {"0",
                           "0K",
                           "0M",
                           "-1",
                           "-1M",
                           "",
                           "K",
                           "M",
                           "1G",
                           "1KB",
                           "1.5M",
                           " 1M",
                           "1M ",
                           "1 M",
                           "1MK",
                           "abc",
                           "+",
                           "18446744073709551616",
                           "18014398509481984K",
                           "17592186044416M"}) {
    EXPECT_EQ(parse_err({"--max-rate", text}),
              std::string("--max-rate \"") + text +
                  "\": bytes per second above 0, like 2048, 500K or 1M (K = 1024, M = 1024 K)")
        << text;
  }
  // The last one given counts.
  EXPECT_EQ(parse_ok({"--max-rate", "1M", "--max-rate", "2K"}).max_rate, 2048u);
}

TEST(ParseArgs, DownloadOnlyAndDryRunDoNotGoTogether) {
  const std::string clash =
      "--download-only fetches into the cache, --dry-run changes nothing: give one of them";
  EXPECT_EQ(parse_err({"--download-only", "--dry-run"}), clash);
  EXPECT_EQ(parse_err({"--dry-run", "--json", "--download-only"}), clash);
  Opts o = parse_ok({"--download-only", "--max-rate", "500K", "--json"});
  EXPECT_TRUE(o.download_only && o.json);
  EXPECT_FALSE(o.dry_run);
  EXPECT_EQ(o.max_rate, 512000u);
  // --help still wins: usage is not an error.
  EXPECT_TRUE(
      std::holds_alternative<ShowUsage>(parse_args({"--dry-run", "--download-only", "--help"})));
}

TEST(ParseArgs, HoldsReleasesAndRetries) {
  Opts o = parse_ok({"--hold", "startup=1.4.0", "--hold", "startup=1.4.1", "--hold", "uv=0.5.1",
                     "--release-hold", "bridge", "--retry", "startup", "--retry", "bridge"});
  EXPECT_EQ(o.holds, (std::map<std::string, std::string>{{"startup", "1.4.1"}, {"uv", "0.5.1"}}));
  EXPECT_EQ(o.release_holds, Args{"bridge"});
  EXPECT_EQ(o.retry, (Args{"startup", "bridge"}));
  EXPECT_EQ(parse_ok({"--release-hold", "all"}).release_holds,
            (Args{"uv", "gateway", "startup", "bridge"}));
  const std::vector<std::pair<Args, std::string>> refused = {
      {{"--hold", "startup"}, "--hold wants NAME=VERSION"},
      {{"--hold", "Startup=1"},
       "unknown component \"Startup\", known: uv, gateway, startup, bridge"},
      {{"--release-hold", "All"}, "unknown component \"All\", known: uv, gateway, startup, bridge"},
      {{"--retry", ""}, "unknown component \"\", known: uv, gateway, startup, bridge"},
      {{"--hold", "startup=1", "--release-hold", "all"},
       "--hold startup and --release-hold startup: give one of them"},
      {{"--only", "uv", "--hold", "startup=1"}, "--hold startup: --only leaves startup out"},
      {{"--download-only", "--release-hold", "uv"},
       "--download-only changes nothing but the cache: hold or release in a run that installs"},
      {{"--release-hold"}, "--release-hold needs a value"},
  };
  for (const auto& [args, want] : refused) {
    EXPECT_EQ(parse_err(args), want) << ::testing::PrintToString(args);
  }
}

TEST(ParseArgs, ZvtPasswordReasons) {
  // Each row pairs a value with the reason given for it. A sign alone and a negative number are
  // both reported as an invalid digit, and the last number is 2^64, one more than the type holds.
  const std::pair<const char*, const char*> cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (auto [text, reason] : cases) {
    // Unlike the errors for --wait-idle and --max-rate, this one does not repeat the value typed.
    // It is the same value that masked_args replaces by stars, so keep it out of the text.
    EXPECT_EQ(parse_err({"--zvt-password", text}), std::string("--zvt-password: ") + reason)
        << text;
  }
  // The largest 64-bit value, 2^64 - 1, is still accepted.
  EXPECT_EQ(parse_ok({"--zvt-password", "18446744073709551615"}).zvt_password, UINT64_MAX);
}

TEST(ParseArgs, ErrorTexts) {
  const std::pair<Args, const char*> cases[] = {
      {{"--json", "--version"}, "--version needs a value"},
      {{"--site"}, "--site needs a value"},
      {{"--version", "gateway"}, "--version wants NAME=VERSION"},
      {{"--version", "Gateway=1"},
       "unknown component \"Gateway\", known: uv, gateway, startup, bridge"},
      {{"--version", " uv=1"}, "unknown component \" uv\", known: uv, gateway, startup, bridge"},
      {{"--only", "uv,"}, "unknown component \"\", known: uv, gateway, startup, bridge"},
      {{"--only", ""}, "unknown component \"\", known: uv, gateway, startup, bridge"},
      {{"--only", ",uv"}, "unknown component \"\", known: uv, gateway, startup, bridge"},
      {{"--only", "uv,,gateway"}, "unknown component \"\", known: uv, gateway, startup, bridge"},
      {{"--only", "uv,pos"}, "unknown component \"pos\", known: uv, gateway, startup, bridge"},
      {{"--manifest-sha256", "abc"}, "--manifest-sha256: \"abc\" is not 64 hexadecimal digits"},
      {{"--manifest=x"}, "unknown argument \"--manifest=x\"; --help lists them"},
      {{"-dry-run"}, "unknown argument \"-dry-run\"; --help lists them"},
      {{"positional"}, "unknown argument \"positional\"; --help lists them"},
      {{"a\"b\\c\td\x01"}, "unknown argument \"a\\\"b\\\\c\\td\\u{1}\"; --help lists them"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(parse_err(args), message) << args[0];
  const std::string not_hex = std::string(63, 'a') + "g";
  EXPECT_EQ(parse_err({"--manifest-sha256", not_hex}),
            "--manifest-sha256: \"" + not_hex + "\" is not 64 hexadecimal digits");
}

TEST(ParseArgs, RetiredOptionsAreConsumedAndIgnored) {
  ::testing::internal::CaptureStderr();
  Opts o = parse_ok({"--till-ip", "10.0.0.1", "--ec-ip-difference", "--dry-run"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(o.dry_run);  // "--dry-run" was the retired option's value
  EXPECT_EQ(err,
            "kestrun: --till-ip is ignored; name a new till's terminal with --terminal\n"
            "kestrun: --ec-ip-difference is ignored; name a new till's terminal with --terminal\n");
}

TEST(ParseArgs, AnEmptySiteIsAUsageError) {
  EXPECT_EQ(parse_err({"--site", ""}), "--site needs a name; it is remembered on this register");
}

TEST(ParseArgs, EveryValueOptionNeedsItsValue) {
  for (const char* name :
       {"--manifest", "--only", "--site", "--pos-name", "--terminal", "--wait-idle",
        "--zvt-password", "--lock-token", "--updated-from", "--manifest-sha256", "--till-ip",
        "--ec-ip-difference", "--version", "--max-rate"}) {
    EXPECT_EQ(parse_err({"--dry-run", name}), std::string(name) + " needs a value");
  }
  // A flag takes no value: what follows it is the next option.
  for (const char* name :
       {"--dry-run", "--json", "--no-reboot", "--no-self-update", "--force", "--download-only"}) {
    EXPECT_EQ(parse_err({name, "uv"}), "unknown argument \"uv\"; --help lists them") << name;
  }
}

TEST(ParseArgs, StatusAndHistoryTakeOnlyJson) {
  struct Case {
    Args args;
    std::variant<ShowStatus, ShowHistory, std::string> want;
  };
  const std::string no_manifest =
      "--status only reads this till and takes no --manifest; --json is the one option it takes";
  const std::string range = "a number of runs from 1 to 500";
  const Case cases[] = {
      {{"--status"}, ShowStatus{false}},
      {{"--json", "--status"}, ShowStatus{true}},
      {{"--status", "--status"}, ShowStatus{false}},
      {{"--history"}, ShowHistory{10, false}},
      {{"--history", "3", "--json"}, ShowHistory{3, true}},
      {{"--history", "500"}, ShowHistory{500, false}},
      {{"--history", "--json"}, ShowHistory{10, true}},
      {{"--history", "--json", "5"}, ShowHistory{5, true}},
      {{"--history", "--json", "0"}, "--history \"0\": " + range},
      {{"--history", "2", "--json", "3"}, "unknown argument \"3\"; --help lists them"},
      {{"--status", "--manifest", "x"}, no_manifest},
      {{"--manifest", "x", "--status"}, no_manifest},
      {{"--dry-run", "--history"},
       "--history only reads this till and takes no --dry-run; --json is the one option it takes"},
      {{"--history", "0"}, "--history \"0\": " + range},
      {{"--history", "501"}, "--history \"501\": " + range},
      {{"--history", "-3"}, "--history \"-3\": " + range},
      {{"--history", "ten"}, "--history \"ten\": " + range},
      {{"--status", "--history"}, "--status and --history: give one of them"},
      {{"--history", "2", "3"}, "unknown argument \"3\"; --help lists them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArgs got = parse_args(c.args);
    if (const auto* status = std::get_if<ShowStatus>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<ShowStatus>(got));
      EXPECT_EQ(std::get<ShowStatus>(got).json, status->json);
    } else if (const auto* history = std::get_if<ShowHistory>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<ShowHistory>(got));
      EXPECT_EQ(std::get<ShowHistory>(got).count, history->count);
      EXPECT_EQ(std::get<ShowHistory>(got).json, history->json);
    } else {
      EXPECT_EQ(parse_err(c.args), std::get<std::string>(c.want));
    }
  }
  EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse_args({"--status", "--help"})));
}

TEST(MaskedArgs, SecretValuesBecomeStars) {
  const std::pair<Args, Args> cases[] = {
      {{"--zvt-password", "1234", "--json"}, {"--zvt-password", "***", "--json"}},
      {{"--zvt-password=1234"}, {"--zvt-password=***"}},
      {{"--lock-token", "abc", "--updated-from", "0.1.0"},
       {"--lock-token", "***", "--updated-from", "0.1.0"}},
      // Taken as the site's value, as the parser takes it: no secret there.
      {{"--site", "--zvt-password", "--force"}, {"--site", "--zvt-password", "--force"}},
      {{"--site", "x", "--zvt-password", "--site"}, {"--site", "x", "--zvt-password", "***"}},
      {{"--zvt-password"}, {"--zvt-password"}},
      {{"--history", "5", "--zvt-password", "9"}, {"--history", "5", "--zvt-password", "***"}},
      {{"--terminal", "10.0.0.5", "--manifest", "https://x/m.json"},
       {"--terminal", "10.0.0.5", "--manifest", "https://x/m.json"}},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(masked_args(args), want) << ::testing::PrintToString(args);
  }
}

TEST(Usage, TheWholeText) {
  EXPECT_EQ(
      usage(),
      std::string(
          "kestrun [options]   installs what the manifest names on this register; run as admin\n"
          "\n"
          "  --manifest URL         default ") +
          settings::DEFAULT_MANIFEST +
          "\n"
          "  --only a,b             just these of uv, gateway, startup, bridge\n"
          "  --version NAME=VER     pin a component to a release in the manifest (repeatable), "
          "e.g. rollback\n"
          "  --hold NAME=VER        hold a component at a release in the manifest on this till: "
          "this\n"
          "                         run and every later one, until --release-hold (repeatable)\n"
          "  --release-hold NAME    let go of a component's hold (or all of them: all)\n"
          "  --retry NAME           try again a release whose check failed on this till "
          "(repeatable)\n"
          "  --dry-run              plan and report, change nothing\n"
          "  --download-only        download what would change into the cache and build and "
          "check\n"
          "                         its applications in staging, install nothing; the night's run "
          "swaps them in\n"
          "  --max-rate RATE        cap downloads at RATE bytes per second (500K, 1M; "
          "1024-based)\n"
          "  --json                 the report as one line of JSON on stdout\n"
          "  --site NAME            remembered on this register; the manifest may pin versions "
          "per site\n"
          "  --no-reboot            never reboot, report reboot: needed instead\n"
          "  --wait-idle N          wait up to N seconds (120s, 2m) for a payment in flight to "
          "end; default 120\n"
          "  --force                run between 08:00 and 22:00 local time too; a payment in "
          "flight still refuses\n"
          "  --no-self-update       do not switch to a newer kestrun the manifest names\n"
          "  --pos-name NAME        the register's config in pos_config\\kassen, when there are "
          "several\n"
          "  --terminal ADDR        the card terminal (IP or IP:port, port 20007 by default), "
          "needed\n"
          "                         where there is no gateway.toml yet; an existing one keeps its "
          "own\n"
          "  --zvt-password N       the terminals' password for a new gateway.toml (default " +
          std::to_string(settings::DEFAULT_ZVT_PASSWORD) +
          ")\n"
          "  --status               this till's components, lock, owed reboot and last run; read\n"
          "                         only, no elevation, no manifest (--json: one line)\n"
          "  --history [N]          the last N runs (default 10, at most 500), one line each\n"
          "  --version              print the version");
}

}  // namespace
}  // namespace kestrun
