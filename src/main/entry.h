// The start every kestrun program shares, from its raw arguments to its exit status.
#pragma once

#include <string_view>

#include "files/file_ops.h"
#include "platform/platform.h"
#include "util/args.h"

namespace kestrun {

// A command line with an argument that is not valid Unicode, which cannot be parsed or passed on
// faithfully, refused (Args::bad_message, as JSON too when an argument is "--json"); any other
// run by real_main over the platform, the file operations, the trusted keys' text and how many of
// them must sign that the program hands in (kestrun.exe: the Windows platform, the real files, the
// build's keys and count).
int program_main(const Args& args, platform::Platform& platform, files::FileOps& files,
                 std::string_view trusted_keys, std::size_t signatures_required);

}  // namespace kestrun
