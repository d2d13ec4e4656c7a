// Change points: the places where the tool is about to change something on the machine (create
// or replace a file, rename, delete), so that a test program can list them or end the process at
// one of them. The shipped program sets no hook, and then a change point does nothing.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrun {

// Told of each change point on the thread that reaches it: what kind of change, and the path it
// is about to change.
using ChangeHook = void (*)(std::string_view kind, const std::filesystem::path& what);

// Installs the hook for the whole process; set once, before the run starts.
void set_change_hook(ChangeHook hook);

// Called just before a change; calls the hook if one is set.
void change_point(std::string_view kind, const std::filesystem::path& what);

}  // namespace kestrun
