// Entry point of kestrun_wine and kestrun_next, test programs that are never shipped: kestrun as
// the end-to-end tests run it in a Wine till, its Windows platform over the till's access rules
// (tests/fakes/wine_acl.h) in place of the system's.
#include "fakes/wine_acl.h"
#include "main/entry.h"
#include "manifest/signature.h"
#include "platform/windows_platform.h"

KESTRUN_ENTRY_POINT {
  kestrun::platform::Windows windows(kestrun::platform::test_till_acl());
  return kestrun::program_main(kestrun::utf8_args(argc, argv), windows,
                               kestrun::files::real_file_ops(), kestrun::manifest::built_in_keys(),
                               kestrun::manifest::built_in_signatures_required());
}
