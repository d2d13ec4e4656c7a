// The text of gateway.toml: template, reading values, the channels rule, pinning ids, the
// probe's output.
#include "gateway/config.h"

#include <gtest/gtest.h>

#include "files/file_ops.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kestrun::gateway {
namespace {

namespace fs = std::filesystem;

using testing_files::put;

// Checks the operations on gateway.toml mostly as text in and text out, comparing whole strings so
// that a lost or moved byte shows. Rendered templates are fed to add_missing, and edited texts go
// back into the reading functions, which covers how the operations chain. Only the listen address
// test writes files, in a temporary folder.
TEST(GatewayTemplate, FillsEveryPlaceholder) {
  EXPECT_EQ(*render_template("192.168.20.123:20007", 482917),
            "# Written by kestrun. Edit on the till if you must: kestrun never rewrites\n"
            "# this file, it only adds keys that are missing.\n"
            "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gateway.sqlite\"\n\n"
            "[channels.kasse1]\nterminal = \"192.168.20.123:20007\"\n\n"
            "[channels.kasse1.driver.zvt.setup]\npassword = 482917\nreceipts = \"Terminal\"\n"
            "intermediate_status = true\n");
  auto without = render_template(std::nullopt, 7);
  ASSERT_TRUE(without);
  EXPECT_NE(without->find("[channels.kasse1]\n\n[channels.kasse1.driver"), std::string::npos)
      << *without;
  EXPECT_EQ(without->find("terminal"), std::string::npos);
  EXPECT_EQ(render_template("{{Oops}}", 1).error(), "gateway template: unfilled {{Oops}}\"");
  // A password beyond TOML's integers never becomes a file.
  EXPECT_FALSE(render_template("1.2.3.4:5", 18446744073709551615ull));
}

TEST(GatewayConfig, AddMissingFollowsTheChannelsRule) {
  const std::string tmpl = *render_template("10.0.0.1:20007", 482917);
  const std::string gateway = "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"x\"\n";

  // A till with a channel of its own gets none of the template's.
  const std::string kasse2 = gateway + "[channels.kasse2]\nterminal = \"10.0.0.2:20007\"\n";
  // The gateway table already has both of the template's keys, so the channel is all that could be
  // added. The differing database value does not count as missing.
  EXPECT_EQ(add_missing(kasse2, tmpl).value(), std::nullopt);

  // A channels table without entries names no channel, so the template's kasse1 goes in whole.
  auto empty = add_missing(gateway + "[channels]\n", tmpl);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(terminal_of_config(**empty), "10.0.0.1:20007");

  // Only receipts is added; the password the till has stays.
  const std::string partial = gateway +
                              "[channels.kasse1]\nterminal = \"10.0.0.3:20007\"\n"
                              "[channels.kasse1.driver.zvt.setup]\npassword = 1\n"
                              "intermediate_status = false\n";
  // The substr drops the last newline and the expected text puts it back, so receipts lands
  // directly below intermediate_status, inside the setup table. The till's false also stays, where
  // the template says true.
  EXPECT_EQ(add_missing(partial, tmpl).value(),
            partial.substr(0, partial.size() - 1) + "\nreceipts = \"Terminal\"\n");

  // A string where the template has a table stays a string, and pinning names it.
  const std::string driver = gateway +
                             "[channels.kasse1]\nterminal = \"10.0.0.3:20007\"\n"
                             "driver = \"zvt\"\n";
  // The terminal is there and driver exists on both sides, so nothing is missing even though the
  // kinds differ.
  EXPECT_EQ(add_missing(driver, tmpl).value(), std::nullopt);
  EXPECT_EQ(set_terminal_id(driver, "kasse1", 1).error(), "gateway.toml: driver is not a table");

  // Without --terminal nothing adds a terminal to an existing channel.
  const std::string no_terminal = gateway +
                                  "[channels.kasse1.driver.zvt.setup]\npassword = 1\n"
                                  "receipts = \"Terminal\"\nintermediate_status = true\n";
  // This template has no terminal key and the channel has everything else, so there is nothing to
  // add.
  EXPECT_EQ(add_missing(no_terminal, *render_template(std::nullopt, 1)).value(), std::nullopt);
}

TEST(GatewayConfig, PinsATerminalIdOnceAndNeverChangesIt) {
  const std::string base = "[channels.kasse1]\nterminal = \"10.0.0.3:20007\"\n";
  auto pinned = set_terminal_id(base, "kasse1", 40917735);
  ASSERT_TRUE(pinned);
  // The three missing levels driver, zvt and setup come out as one table header after a blank
  // line, and the text before it is unchanged.
  EXPECT_EQ(*pinned, base + "\n[channels.kasse1.driver.zvt.setup]\nterminal_id = 40917735\n");
  EXPECT_EQ(*set_terminal_id(*pinned, "kasse1", 5), *pinned);
  EXPECT_EQ(channels_without_id(*pinned).value(), std::vector<std::string>{});
  // A new channel gets the whole way down.
  auto other = set_terminal_id(base, "kasse 3", 9);
  ASSERT_TRUE(other) << other.error();
  // The name has a space and must be quoted as a TOML key. That the output parses and lists only
  // kasse1 shows that the new channel was written validly and has its id.
  EXPECT_EQ(channels_without_id(*other).value(), std::vector<std::string>{"kasse1"});
  EXPECT_FALSE(set_terminal_id("channels = 1\n", "kasse1", 1));
  // This is 2^63, one more than a signed 64-bit integer holds.
  EXPECT_FALSE(set_terminal_id(base, "kasse1", 9223372036854775808ull));
}

TEST(GatewayConfig, ReadsTerminalsAndMissingIdsInFileOrder) {
  // zulu stands before alpha so that a walk in sorted key order would fail. The id 0 in alpha
  // counts as set, also when written as nested inline tables, and the string driver in mid counts
  // as having none.
  const std::string text =
      "[channels.zulu]\nterminal = \"10.0.0.9:20007\"\n"
      "[channels.alpha]\nterminal = \"10.0.0.1:20007\"\ndriver = { zvt = { setup = { terminal_id = "
      "0 } } }\n"
      "[channels.mid]\ndriver = \"zvt\"\n";
  EXPECT_EQ(terminal_of_config(text), "10.0.0.9:20007, 10.0.0.1:20007");
  EXPECT_EQ(channels_without_id(text).value(), (std::vector<std::string>{"zulu", "mid"}));
  EXPECT_EQ(terminal_of_config("[gateway]\n"), std::nullopt);
  EXPECT_EQ(terminal_of_config("[channels\n"), std::nullopt);
  // The channel exists but its terminal is a number, so the answer is an empty string and not
  // nullopt.
  EXPECT_EQ(terminal_of_config("[channels.a]\nterminal = 5\n"), "");
  EXPECT_EQ(channels_without_id("[gateway]\n").value(), std::vector<std::string>{});
  EXPECT_TRUE(channels_without_id("[channels\n").error().starts_with("gateway.toml: "));
}

TEST(GatewayConfig, ListenPortAndAddressesFallBackToTheDefault) {
  // Each text is read twice: listen_port has to give the port and listen_addrs the address. They
  // differ for "+9402", where the port reader accepts the sign and the address parser does not.
  struct Case {
    const char* text;
    std::uint16_t port;
    const char* addr;
  };
  const Case cases[] = {
      {"[gateway]\nlisten = \"0.0.0.0:9400\"\n", 9400, "127.0.0.1:9400"},
      {"[gateway]\nlisten = \"[::]:9401\"\n", 9401, "[::1]:9401"},
      {"[gateway]\nlisten = \"10.1.1.1:+9402\"\n", 9402, "127.0.0.1:9310"},
      {"[gateway]\nlisten = \"127.0.0.1:rpc\"\n", 9310, "127.0.0.1:9310"},
      {"[gateway]\nlisten = \"127.0.0.1:70000\"\n", 9310, "127.0.0.1:9310"},
      {"[gateway]\nlisten = 9400\n", 9310, "127.0.0.1:9310"},
      {"[gateway]\n", 9310, "127.0.0.1:9310"},
      {"gateway = \"x\"\n", 9310, "127.0.0.1:9310"},
      {"[gateway\n", 9310, "127.0.0.1:9310"},
  };
  TempDir tmp;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listen_port(cases[i].text), cases[i].port) << cases[i].text;
    paths.push_back(tmp.path() / (std::to_string(i) + ".toml"));
    put(paths.back(), cases[i].text);
  }
  // Missing and non-UTF-8 files give no address at all.
  paths.push_back(tmp.path() / "missing.toml");
  paths.push_back(tmp.path() / "latin1.toml");
  // The byte E9 alone is not valid UTF-8. It stands in a TOML comment after a usable listen value,
  // so only the encoding check keeps this file out.
  put(paths.back(), "[gateway]\nlisten = \"0.0.0.0:1\" # \xE9\n");
  auto addrs = listen_addrs(files::real_file_ops(), paths);
  // An equal count shows that the last two files added nothing. It must hold before the loop,
  // which uses the same index for both lists.
  ASSERT_EQ(addrs.size(), std::size(cases));
  for (std::size_t i = 0; i < addrs.size(); ++i) EXPECT_EQ(addrs[i].to_string(), cases[i].addr);
}

TEST(GatewayConfig, TerminalAddressIsCanonical) {
  EXPECT_EQ(terminal_address("192.168.20.123").value(), "192.168.20.123:20007");
  EXPECT_EQ(terminal_address("10.0.0.5:7000").value(), "10.0.0.5:7000");
  EXPECT_EQ(terminal_address("[FE80:0:0:0:0:0:0:1]:20007").value(), "[fe80::1]:20007");
  // The error quotes the text as it was typed, without the port that was appended for parsing.
  EXPECT_EQ(terminal_address("192.168.20").error(),
            "--terminal \"192.168.20\": invalid socket address syntax; an address like "
            "192.168.20.123 or 192.168.20.123:20007");
}

TEST(GatewayConfig, ReadsTheProbesLines) {
  // The lines in turn: spaces and a carriage return around the id, too few fields, an id that is
  // no number, an empty second field with a plus sign and a surplus field, an id one past 64 bits,
  // and the largest 64-bit id on a last line without a newline.
  auto pairs = read_probe(
      "kasse1\tconnected\t 40917735 \r\n"
      "kasse2\tx\n"
      "kasse3\tx\tunknown\n"
      "kasse4\t\t+12\textra\n"
      "kasse5\tx\t18446744073709551616\n"
      " kasse6 \tx\t18446744073709551615");
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"kasse1", 40917735}, {"kasse4", 12}, {"kasse6", 18446744073709551615ull}}));
  EXPECT_TRUE(read_probe("").empty());
}

}  // namespace
}  // namespace kestrun::gateway
