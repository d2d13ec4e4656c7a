// The HTTPS client under fetch::open: one GET with the system's trust and proxy settings
// (WinHTTP in kestrun.exe, libcurl in the host build).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "fetch/fetch.h"
#include "util/expected.h"

namespace kestrun::fetch::https {

// The limit on one request, from sending it to the last byte of its body.
inline constexpr std::chrono::milliseconds TIME_LIMIT{600'000};

// Sends the GET and waits for the response's status: redirects are followed, a certificate that
// does not verify and a status outside 200-299 are failures. Errors read "{url}: {cause}"; the
// reader's own errors are the cause alone.
Result<std::unique_ptr<Reader>> get(std::string_view url);

// Test seams, never reached from the command line: a shorter time limit, so that a stalled
// server fails a test in seconds, and (host build only) a certificate authority file to trust
// in place of the system's, for the tests' local server.
void set_time_limit_for_tests(std::chrono::milliseconds limit);
void set_ca_file_for_tests(const std::filesystem::path& pem);

}  // namespace kestrun::fetch::https
