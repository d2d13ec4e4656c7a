// Entry point of kestrun_signed and kestrun_signed_next, test programs that are never shipped:
// kestrun_wine trusting the keys its build names in KESTRUN_TEST_KEYS_TEXT (the test key of
// tests/e2e/keys) in place of the build's own, of which KESTRUN_TEST_SIGNATURES_REQUIRED (1 unless
// the build names another) must sign.
#include "fakes/wine_acl.h"
#include "main/entry.h"
#include "platform/windows_platform.h"

#ifndef KESTRUN_TEST_KEYS_TEXT
#error "a signed test program is built with the keys it trusts in KESTRUN_TEST_KEYS_TEXT"
#endif
#ifndef KESTRUN_TEST_SIGNATURES_REQUIRED
#define KESTRUN_TEST_SIGNATURES_REQUIRED 1
#endif

KESTRUN_ENTRY_POINT {
  kestrun::platform::Windows windows(kestrun::platform::test_till_acl());
  return kestrun::program_main(kestrun::utf8_args(argc, argv), windows,
                               kestrun::files::real_file_ops(), KESTRUN_TEST_KEYS_TEXT,
                               KESTRUN_TEST_SIGNATURES_REQUIRED);
}
