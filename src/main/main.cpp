// Entry point of kestrun.exe: the Windows platform over the system's own access rules, the real
// files and the build's trusted keys.
#include "main/entry.h"
#include "manifest/signature.h"
#include "platform/windows_platform.h"

KESTRUN_ENTRY_POINT {
  kestrun::platform::Windows windows(kestrun::platform::native_acl());
  return kestrun::program_main(kestrun::utf8_args(argc, argv), windows,
                               kestrun::files::real_file_ops(), kestrun::manifest::built_in_keys(),
                               kestrun::manifest::built_in_signatures_required());
}
