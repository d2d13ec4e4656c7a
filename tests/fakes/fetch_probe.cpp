// Drives fetch::download and the real network inside a Wine till for the end-to-end tests.
//   fetch_probe download URL SHA256 DEST [--record-waits] [--time-limit-ms N]
//   fetch_probe open LOCATION [--time-limit-ms N]
// Prints "ok" (open: "ok {bytes} {sha256}") or "error: {message}" and exits 0 or 1. With
// --record-waits the waits between attempts are printed as "wait {ms}" instead of slept.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "fetch/network.h"
#include "files/file_ops.h"
#include "util/clock.h"
#include "util/sha256.h"
#include "util/text.h"

namespace {

// Prints each wait instead of sleeping through it.
class PrintingClock final : public kestrun::Clock {
 public:
  std::chrono::system_clock::time_point wall() override { return kestrun::real_clock().wall(); }
  std::chrono::steady_clock::time_point monotonic() override {
    return kestrun::real_clock().monotonic();
  }
  void sleep(std::chrono::milliseconds duration) override {
    std::printf("wait %lld\n", static_cast<long long>(duration.count()));
  }
};

template <class T>
int report(const kestrun::Result<T>& r, const std::string& ok_text) {
  if (r) {
    std::printf("%s\n", ok_text.c_str());
    return 0;
  }
  std::printf("error: %s\n", r.error().c_str());
  return 1;
}

kestrun::Result<void> read_whole(kestrun::fetch::Network& network, const std::string& location,
                                 std::string& summary) {
  auto reader = TRY(network.open(location));
  kestrun::Sha256 sha;
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  while (true) {
    auto n = reader->read(buffer);
    if (!n) return kestrun::fail(location + ": " + n.error());
    if (*n == 0) break;
    sha.update(std::string_view(buffer.data(), *n));
    total += *n;
  }
  summary = "ok " + std::to_string(total) + " " + kestrun::hex(sha.finish());
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(kestrun::utf16_to_utf8(reinterpret_cast<const char16_t*>(wargv[i])));
  }
  PrintingClock printing;
  kestrun::fetch::https::Options https;
  bool record_waits = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--record-waits") {
      record_waits = true;
    } else if (args[i] == "--time-limit-ms" && i + 1 < args.size()) {
      https.time_limit = std::chrono::milliseconds(std::stoll(args[++i]));
    } else {
      positional.push_back(args[i]);
    }
  }
  kestrun::files::FileOps& files = kestrun::files::real_file_ops();
  kestrun::fetch::RealNetwork network(files, https);
  if (positional.size() == 4 && positional[0] == "download") {
    kestrun::Clock& clock = record_waits ? printing : kestrun::real_clock();
    return report(kestrun::fetch::download(files, network, positional[1], positional[2],
                                           kestrun::path_from_utf8(positional[3]), clock),
                  "ok");
  }
  if (positional.size() == 2 && positional[0] == "open") {
    std::string summary;
    auto r = read_whole(network, positional[1], summary);
    return report(r, summary);
  }
  std::fprintf(stderr, "usage: fetch_probe download URL SHA256 DEST | open LOCATION\n");
  return 2;
}
