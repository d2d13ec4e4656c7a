// The HTTPS client under RealNetwork: one GET with the system's trust and proxy settings
// (WinHTTP in kestrun.exe, libcurl in the host build).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "fetch/reader.h"
#include "util/expected.h"

namespace kestrun::fetch::https {

// The limit on one request, from sending it to the last byte of its body.
inline constexpr std::chrono::milliseconds TIME_LIMIT{600'000};

// How a request is made; the defaults are the product's. Tests shorten the limit, so that a
// stalled server fails in seconds, and (host build only) name a certificate authority file to
// trust in place of the system's; kestrun.exe trusts the system's certificate store alone, and
// its tests add their authority there.
struct Options {
  std::chrono::milliseconds time_limit = TIME_LIMIT;
  std::filesystem::path ca_file;  // empty: the system's authorities
};

// Sends the GET and waits for the response's status: redirects are followed, a certificate that
// does not verify and a final status outside 200-299 are failures ("HTTP status {}"). Errors read
// "{url}: {cause}"; the reader's own errors are the cause alone. With a `range`, the request asks
// for the content from its offset on ("Range: bytes=N-", and "If-Range" with its validator when
// it has one); a 206 must carry a Content-Range that reads (else "unreadable Content-Range"), and
// a 416 is no failure but a reader past_end() with no body. The reader tells the answer's
// validator either way.
Result<std::unique_ptr<Reader>> get(std::string_view url, const Options& options = {},
                                    const Range* range = nullptr);

}  // namespace kestrun::fetch::https
