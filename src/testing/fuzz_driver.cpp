// Replays a fuzz target's corpus without libFuzzer: the host build links every fuzz target
// (LLVMFuzzerTestOneInput) with this main, so the unit tests run each seed and each saved crash
// input once under gcc's sanitizers. The coverage-guided search is the libFuzzer build's
// (scripts/fuzz). Usage: fuzz_x FILE_OR_FOLDER...; exits 1 when a path cannot be read or no
// input was found. An input that fails ends the process through the target's own abort or a
// sanitizer report; its path is printed before it runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool run_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string input = ss.str();
  std::fprintf(stderr, "%s\n", file.c_str());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg = argv[i];
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "%s: %s\n", arg.c_str(), ec.message().c_str());
        return 1;
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (!run_file(f)) return 1;
      ++runs;
    }
  }
  if (runs == 0) {
    std::fprintf(stderr, "no input to run\n");
    return 1;
  }
  std::printf("fuzz: %zu inputs, no failure\n", runs);
  return 0;
}
