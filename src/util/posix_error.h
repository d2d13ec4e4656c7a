// The system's own text for an errno value; for the *_posix.cpp files only.
#pragma once

#include <string>

namespace kestrun {

// "{text} (os error {code})", as windows_error gives it for a Windows code; "unknown error" when
// the system has no text. Safe to call from any thread.
std::string posix_error(int code);

}  // namespace kestrun
