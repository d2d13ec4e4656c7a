// The system's own text for a Windows error code; for the *_win32.cpp files only.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun {

// FormatMessage's text for the code, trailing line ends removed; the empty text when the system
// has none. `module` is an HMODULE whose message table is asked instead of the system's.
std::string windows_message(std::uint32_t code, void* module = nullptr);

// "{text} (os error {code})", with "unknown error" when the system has no text.
std::string windows_error(std::uint32_t code);

}  // namespace kestrun
