// Fuzzes pinning terminal ids from the gateway probe's output into gateway.toml, as the gateway
// installer does: the input is the configuration and the probe's output, separated by a line
// "%%" (testing/fuzz.h). No crash; reading the probe is stable (its result written back as probe
// lines reads the same); every pin only inserts bytes, parses, and leaves exactly its own
// channel no longer missing an id; a channel pinned already stays as it is.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gateway/config.h"
#include "gateway/toml_doc.h"
#include "testing/fuzz.h"

namespace {

[[noreturn]] void fault(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s:\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrun::gateway;
  const auto [config, output] = kestrun::testing::fuzz_parts<2>(data, size);

  const auto probed = read_probe(output);
  std::string lines;
  for (const auto& [channel, id] : probed) lines += fmt::format("{}\tT\t{}\n", channel, id);
  if (read_probe(lines) != probed) fault("the probe's lines do not read back", lines);

  // The installer asks once which channels lack an id and pins each of them named by the
  // probe, a channel named twice included.
  const auto asked = channels_without_id(config);
  if (!asked) return 0;
  std::vector<std::string> missing = *asked;
  std::string pinned(config);
  for (const auto& [channel, id] : probed) {
    if (std::ranges::find(*asked, channel) == asked->end()) continue;
    auto next = set_terminal_id(pinned, channel, id);
    if (!next) return 0;
    if (!kestrun::testing::only_inserted(pinned, *next)) fault("an original byte was lost", *next);
    if (!read_toml(*next)) fault("the pinned text does not parse", *next);
    auto left = channels_without_id(*next);
    if (!left) fault("the pinned text has no readable channels", *next);
    std::erase(missing, channel);
    if (*left != missing) fault(fmt::format("pinning {} left other channels", channel), *next);
    pinned = std::move(*next);
  }
  return 0;
}
