// A small stand-alone driver for fuzz targets (LLVMFuzzerTestOneInput), so the sanitized host
// build can fuzz without clang: it runs every seed file, then random mutations of the seeds,
// for a bounded time. Usage: fuzz_x [--seconds N] [--seed S] SEED_FILE_OR_FOLDER...
// The input being run when the process aborts is left in "crash-input" in the working folder.
// The targets keep libFuzzer's entry point, so a clang build could link them with it unchanged.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string current;  // the input being run, saved if the process dies on it

void save_current() {
  std::ofstream("crash-input", std::ios::binary) << current;
}

void run_one(const std::string& input) {
  current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
}

std::string mutate(const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  std::string s = seeds.empty() ? std::string() : seeds[rng() % seeds.size()];
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a random byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 2:  // insert random bytes
        s.insert(pos, std::string(1 + rng() % 4, static_cast<char>(rng())));
        break;
      case 3:  // erase a run
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 16);
        break;
      case 4:  // duplicate a run
        if (!s.empty()) {
          std::size_t from = rng() % s.size();
          s.insert(pos, s.substr(from, 1 + rng() % 32));
        }
        break;
      case 5:  // splice with another seed
        if (!seeds.empty()) {
          const std::string& o = seeds[rng() % seeds.size()];
          if (!o.empty()) s = s.substr(0, pos) + o.substr(rng() % o.size());
        }
        break;
      default:  // truncate
        s.resize(pos);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::uint64_t seed = std::random_device{}();
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(a)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(a)) {
        if (!e.is_regular_file()) continue;
        std::stringstream ss;
        ss << std::ifstream(e.path(), std::ios::binary).rdbuf();
        seeds.push_back(ss.str());
      }
    } else {
      std::stringstream ss;
      ss << std::ifstream(a, std::ios::binary).rdbuf();
      seeds.push_back(ss.str());
    }
  }
  // Sanitizer reports end the process without unwinding: keep the input on disk first.
  std::signal(SIGABRT, +[](int) { save_current(); });
  std::signal(SIGSEGV, +[](int) {
    save_current();
    std::_Exit(139);
  });
  for (const auto& s : seeds) run_one(s);
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) run_one(mutate(seeds, rng));
  }
  std::printf("fuzz: %llu inputs from %zu seeds (seed %llu), no failure\n",
              static_cast<unsigned long long>(runs), seeds.size(),
              static_cast<unsigned long long>(seed));
  return 0;
}
