// Measures sha256_file on a file, or download of a URL, and prints the seconds taken and the
// process's peak memory. scripts/bench-fetch runs it against openssl and curl on the same data.
//   bench_fetch digest FILE
//   bench_fetch download URL SHA256 DEST CA_FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fetch/fetch.h"
#include "fetch/network.h"
#include "util/sha256.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  std::string mode = argc > 1 ? argv[1] : "";
  auto start = Clock::now();
  if (mode == "digest" && argc == 3) {
    auto d = kestrun::sha256_file(argv[2]);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      return 1;
    }
  } else if (mode == "download" && argc == 6) {
    kestrun::fetch::RealNetwork network(kestrun::files::real_file_ops(),
                                        kestrun::fetch::https::Options{.ca_file = argv[5]});
    auto r = kestrun::fetch::download(kestrun::files::real_file_ops(), network, argv[2], argv[3],
                                      argv[4], kestrun::real_clock());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  } else {
    std::fprintf(stderr, "usage: bench_fetch digest FILE | download URL SHA256 DEST CA_FILE\n");
    return 2;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.3f %ld\n", seconds, peak_kib());
  return 0;
}
