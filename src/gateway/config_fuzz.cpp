// Fuzzes completing and pinning gateway.toml: no crash, and every success keeps every original
// line (only bytes inserted) and parses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/config.h"
#include "gateway/toml_doc.h"
#include "testing/fuzz.h"

namespace {

// Uses the input as the till's existing file and holds every successful edit against it, byte by
// byte and then by parsing. The edits are add_missing with the template in both its forms, with
// and without a terminal, and set_terminal_id for two channels. Input that an edit refuses is
// passed over, and the reading functions run only to show that they don't crash.
void check(std::string_view original, const std::string& edited) {
  if (!kestrun::testing::only_inserted(original, edited)) {
    std::fprintf(stderr, "an original byte was lost:\n%s\n", edited.c_str());
    std::abort();
  }
  if (!kestrun::gateway::read_toml(edited)) {
    std::fprintf(stderr, "the edited text does not parse:\n%s\n", edited.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrun::gateway;
  // Both templates are rendered once, on the first input, and reused for later ones.
  static const std::string with_terminal = *render_template("10.0.0.1:20007", 482917);
  static const std::string without_terminal = *render_template(std::nullopt, 482917);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string* tmpl : {&with_terminal, &without_terminal}) {
    // The first test is for success, the second for an added key; nullopt leaves no edited text to
    // check.
    if (auto r = add_missing(text, *tmpl); r && *r) check(text, **r);
  }
  if (auto r = set_terminal_id(text, "kasse1", 40917735)) check(text, *r);
  if (auto r = set_terminal_id(text, "kasse2", 1)) check(text, *r);
  (void)terminal_of_config(text);
  (void)channels_without_id(text);
  (void)listen_port(text);
  return 0;
}
