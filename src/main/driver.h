// One run of the tool, from its arguments to its exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NOT_OK = 1;
inline constexpr int EXIT_REFUSED = 2;
inline constexpr int EXIT_GUARDED = 3;
inline constexpr int EXIT_LOCKED = 4;

// Prints a refusal (the JSON line first when `json`, then "kestrun: {}" on standard error) and
// returns `status`.
int refuse(bool json, int status, const std::optional<std::string>& reason,
           std::string_view message);

// The JSON refusal line without its newline.
std::string refusal_json(int status, const std::optional<std::string>& reason,
                         std::string_view message);

// The run over the arguments after the program path, already checked to be valid UTF-8.
int real_main(const std::vector<std::string>& args);

// Whether any raw argument is exactly "--json" (refusals of a bad command line use this).
bool any_json(const std::vector<std::string>& args);

}  // namespace kestrun
