// A Desktop setting's text made a folder of the profile, or refused.
#include "platform/shell_folder.h"

#include <string>
#include <vector>

#include "util/text.h"

namespace kestrun::platform {

namespace {

constexpr std::string_view PROFILE_VARIABLE = "%userprofile%";

// The elements of a Windows path text after its drive ("C:"), "." dropped and ".." resolved;
// nothing for a text that is not "X:\..." or climbs above its drive.
std::optional<std::vector<std::string>> elements(std::string_view text) {
  if (text.size() < 3 ||
      !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) ||
      text[1] != ':' || (text[2] != '\\' && text[2] != '/')) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.push_back(ascii_lower(text.substr(0, 2)));
  std::string part;
  auto flush = [&]() -> bool {
    if (part.empty() || part == ".") {
      part.clear();
      return true;
    }
    if (part == "..") {
      if (out.size() == 1) return false;
      out.pop_back();
      part.clear();
      return true;
    }
    // Windows drops trailing dots and spaces from a name; such a name is not taken.
    if (part.back() == '.' || part.back() == ' ') return false;
    out.push_back(std::move(part));
    part.clear();
    return true;
  };
  for (std::size_t i = 3; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' || c == '/') {
      if (!flush()) return std::nullopt;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*%").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    part += c;
  }
  if (!flush()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> desktop_in_profile(const std::filesystem::path& profile,
                                                        std::string_view value) {
  std::string text(value);
  if (ascii_lower(text.substr(0, PROFILE_VARIABLE.size())) == PROFILE_VARIABLE) {
    text = display(profile) + text.substr(PROFILE_VARIABLE.size());
  }
  const auto base = elements(display(profile));
  const auto wanted = elements(text);
  if (!base || !wanted || wanted->size() <= base->size()) return std::nullopt;
  for (std::size_t i = 0; i < base->size(); ++i) {
    if (!ascii_iequal((*base)[i], (*wanted)[i])) return std::nullopt;
  }
  std::string out = {static_cast<char>(text[0] & ~0x20), ':'};  // the drive letter in capitals
  for (std::size_t i = 1; i < wanted->size(); ++i) out += "\\" + (*wanted)[i];
  return path_from_utf8(out);
}

}  // namespace kestrun::platform
