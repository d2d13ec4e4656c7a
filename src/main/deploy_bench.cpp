// Benchmark: one whole run of the tool (manifest, download, digest, extract, carry-over, swap)
// against the command-line peers doing the same work on the same data: `curl` for the manifest
// and the archive, `openssl dgst -sha256`, `bsdtar -xf` and `cp -a` for the user's files. Then
// a second run with nothing to do, which should fetch the manifest alone and read no archive.
// Last, the till's downtime (from the first of its programs stopped to the new release renamed
// into place) of that run and of the same release prepared by a --download-only run first, whose
// night's run swaps the prepared build in.
//
// The run goes through the driver (`run`) over a RunSetup whose roots lie in a temporary folder:
// the engine, the HTTPS fetch, the ZIP reader and the file operations are the real ones. The
// platform does nothing: uv, taskkill, shortcuts, access rules and the reboot are other programs'
// work, not the tool's, and are not measured; neither is the payment probe (no gateway).
//
// Usage: bench_deploy --work DIR --port N --ca FILE [--mb N] [--user-mb N] [--files N] [--runs N]
// DIR/www is what the HTTPS server on localhost:N serves (under the authority in FILE, with its
// /_control/count requests); scripts/bench-deploy starts that server and cleans DIR up.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/context.h"
#include "deploy/status_line.h"
#include "fetch/network.h"
#include "files/file_ops.h"
#include "files/swap.h"
#include "main/driver.h"
#include "main/options.h"
#include "platform/platform_wrapper.h"
#include "testing/bench_data.h"
#include "testing/fake_platform.h"
#include "util/sha256.h"
#include "util/version.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_deploy: %s\n", message.c_str());
  std::exit(1);
}

struct Settings {
  fs::path work;
  int port = 0;
  fs::path ca;
  std::size_t mb = 100;
  std::size_t user_mb = 200;
  std::size_t files = 5000;
  int runs = 2;
};

// ---- the data ----

using kestrun::bench::content;
using kestrun::bench::write_file;

void write_noise(std::mt19937_64& rng, const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min<std::size_t>(size - done, 1 << 20);
    out << content(rng, n, true);
    done += n;
  }
}

// The release archive: `files` source files (about a tenth of `mb`) and compressed libraries
// (noise, so that the archive is about `mb` in size), zipped by the zip command.
fs::path make_release(const Settings& s, std::mt19937_64& rng) {
  const fs::path tree = s.work / "release-tree";
  write_file(tree / "pyproject.toml", "[project]\nname = \"pos\"\nversion = \"2.0.0\"\n");
  const std::size_t total = s.mb << 20;
  const std::size_t each = std::max<std::size_t>(total / 10 / std::max<std::size_t>(s.files, 1), 1);
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.files; ++i) {
    const std::size_t size = each / 2 + rng() % each;
    write_file(tree / fmt::format("pkg{}", i % 97) / fmt::format("mod{}", i / 97) /
                   fmt::format("file{}.py", i),
               content(rng, size, false));
    used += size / 3;  // about what it takes in the archive
  }
  const std::size_t libs = used < total ? total - used : 0;
  for (int i = 0; i < 4; ++i) {
    write_noise(rng, tree / "lib" / fmt::format("lib{}.pyd", i), libs / 4);
  }
  const fs::path archive = s.work / "www" / "startup-2.0.0.zip";
  fs::create_directories(archive.parent_path());
  const std::string cmd = "cd '" + tree.string() + "' && zip -q -r '" + archive.string() + "' .";
  if (std::system(cmd.c_str()) != 0) die("zip failed");
  fs::remove_all(tree);
  return archive;
}

kestrun::Roots till_roots(const Settings& s) {
  const fs::path till = s.work / "till";
  return kestrun::Roots{till / "Program Files", till / "ProgramData", till / "Users",
                        till / "scale"};
}

fs::path live_folder(const Settings& s) { return till_roots(s).users / "wintec" / "startup"; }

// The running release 1.0.0 with the user's folder "data" (`user_mb`: one database of half of
// it, the rest in files of a few hundred KiB) and a Python environment that is not carried over.
void make_running(const Settings& s, std::mt19937_64& rng) {
  const fs::path live = live_folder(s);
  write_file(live / "pyproject.toml", "[project]\nname = \"pos\"\nversion = \"1.0.0\"\n");
  write_file(live / ".venv" / "pyvenv.cfg", "home = old\n");
  const std::size_t total = s.user_mb << 20;
  write_noise(rng, live / "data" / "sales.db", total / 2);
  std::size_t used = total / 2;
  for (int i = 0; used < total; ++i) {
    const std::size_t size = std::min<std::size_t>(total - used, 64 * 1024 + rng() % (512 * 1024));
    write_file(live / "data" / fmt::format("day{}", i % 30) / fmt::format("receipts{}.json", i),
               content(rng, size, false));
    used += size;
  }
}

// installed.json as the 1.0.0 release left it.
void write_state(const Settings& s) {
  write_file(till_roots(s).deploy_dir() / "installed.json",
             R"({"components": {"startup": {"version": "1.0.0", "sha256": ")" +
                 std::string(64, '0') + R"(", "installed_at": 1}}})");
}

void write_manifest(const Settings& s, const std::string& sha256) {
  const std::string deployer =
      fmt::format(R"("deployer": {{"version": "{}", "url": "kestrun.exe", "sha256": "{}"}})",
                  kestrun::VERSION, std::string(64, '0'));
  write_file(s.work / "www" / "manifest.json",
             fmt::format(R"({{"schema": 1, "generated_at": "2026-12-01T10:00:00Z", {}, )"
                         R"("components": {{"startup": {{"version": "2.0.0", )"
                         R"("url": "startup-2.0.0.zip", "sha256": "{}"}}}}}})",
                         deployer, sha256));
}

// Puts the till back as the 1.0.0 release left it, after a run swapped 2.0.0 in.
void reset_till(const Settings& s) {
  const kestrun::Roots roots = till_roots(s);
  const fs::path live = live_folder(s);
  const fs::path old = kestrun::files::old_of(live);
  if (fs::exists(old)) {
    fs::remove_all(live);
    fs::rename(old, live);
  }
  fs::remove_all(roots.deploy_dir() / "cache");
  fs::remove_all(roots.deploy_dir() / "prepared");
  fs::remove_all(roots.staging("startup").parent_path());
  write_state(s);
}

// ---- our run, in a child process ----

long long bytes_read();

// The moments the run passes the phase boundaries, seen through the platform and file calls it
// makes at them, and the bytes the process had read by then.
struct Marks {
  Steady::time_point start;
  std::map<std::string, Steady::time_point> at;
  std::map<std::string, long long> read;
  std::mutex mutex;  // the run's threads mark too
  // The first time the run passes `name`.
  void mark(const std::string& name) {
    std::lock_guard held(mutex);
    if (at.try_emplace(name, Steady::now()).second) read[name] = bytes_read();
  }
  // Whether the run has passed `name`.
  bool passed(const std::string& name) {
    std::lock_guard held(mutex);
    return at.contains(name);
  }
  // The last time.
  void mark_last(const std::string& name) {
    std::lock_guard held(mutex);
    at[name] = Steady::now();
    read[name] = bytes_read();
  }
};

// The recording fake, whose operations all succeed at once; its lock-downs mark phases.
class QuietPlatform final : public kestrun::platform::PlatformWrapper {
 public:
  QuietPlatform(kestrun::platform::FakePlatform& fake, Marks& marks, const kestrun::Roots& roots)
      : PlatformWrapper(fake), marks_(marks), roots_(roots) {}
  // The first of the till's programs stopped: the till's downtime begins.
  void kill(std::string_view) override { marks_.mark("stopped"); }
  kestrun::Result<kestrun::platform::Output> run(const kestrun::platform::Cmd& cmd) override {
    // uv's version, which a prepared build's record names; uv's runs themselves do nothing.
    if (cmd.args == std::vector<std::string>{"--version"}) {
      return kestrun::platform::Output{"uv 0.12.5 (bench)\n", "", 0};
    }
    return kestrun::platform::Output{"", "", 0};
  }
  kestrun::Result<void> lock_down(const fs::path& folder, bool users_read,
                                  kestrun::platform::Below below) override {
    // The deploy folder right after the manifest is loaded; the Python folder (locked down with
    // it before the lock) again right after the release is extracted.
    if (folder == roots_.deploy_dir()) marks_.mark("manifest");
    if (folder == roots_.python_dir() && marks_.passed("verified")) marks_.mark("extracted");
    std::error_code ec;
    fs::create_directories(folder, ec);
    return inner_.lock_down(folder, users_read, below);
  }

 private:
  Marks& marks_;
  const kestrun::Roots& roots_;
};

// The real file operations; the installer opens the downloaded archive pinned to digest it
// again, clears the staging folder once that digest is checked, and renames that folder into
// place at the swap.
class MarkingFiles final : public kestrun::files::FileOpsWrapper {
 public:
  MarkingFiles(Marks& marks, fs::path cache, fs::path staging)
      : FileOpsWrapper(kestrun::files::real_file_ops()),
        marks_(marks),
        cache_(std::move(cache)),
        staging_(std::move(staging)) {}
  kestrun::OsResult<std::unique_ptr<kestrun::files::InFile>> open_pinned(
      const fs::path& path) override {
    if (path.parent_path().parent_path().parent_path() == cache_) marks_.mark("downloaded");
    return inner_.open_pinned(path);
  }
  kestrun::OsResult<void> remove_tree(const fs::path& path) override {
    if (path == staging_) marks_.mark("verified");
    return inner_.remove_tree(path);
  }
  // The carry-over's copy of the user's files.
  kestrun::OsResult<std::vector<kestrun::files::LeftOut>> copy_tree(const fs::path& from,
                                                                    const fs::path& to) override {
    marks_.mark("carrying");
    auto copied = inner_.copy_tree(from, to);
    marks_.mark_last("carried");
    return copied;
  }
  // The release renamed into the live folder: the till's downtime ends.
  kestrun::OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto renamed = inner_.rename(from, to);
    if (from == staging_) marks_.mark("swapped");
    return renamed;
  }
  // The swap flushes the release twice: on a thread of its own while the carry-over copies,
  // then once more after the copies. The marks are the last flush's.
  kestrun::OsResult<void> flush_tree(const fs::path& folder) override {
    marks_.mark_last("copied");
    auto flushed = inner_.flush_tree(folder);
    marks_.mark_last("flushed");
    return flushed;
  }

 private:
  Marks& marks_;
  fs::path cache_;
  fs::path staging_;
};

// Bytes the process has read through read() and its kind, from any file or socket.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// One run over the till; writes the phase marks (seconds from the start) and the bytes read to
// `out`. Exits non-zero unless the run reported ok.
int run_ours(const Settings& s, const fs::path& out, bool download_only = false) {
  const kestrun::Roots roots = till_roots(s);
  Marks marks;
  kestrun::platform::FakePlatform fake;
  fake.hour = 3;  // outside business hours
  QuietPlatform platform(fake, marks, roots);
  MarkingFiles files(marks, roots.deploy_dir() / "cache", roots.staging("startup"));
  std::vector<std::string> args{
      "--manifest", fmt::format("https://localhost:{}/manifest.json", s.port), "--no-self-update"};
  if (download_only) args.emplace_back("--download-only");
  const auto parsed = kestrun::parse_args(args);
  const auto* opts = std::get_if<kestrun::Opts>(&parsed);
  if (opts == nullptr) die("bad arguments");
  kestrun::deploy::PaymentProbe probe = [](const kestrun::SocketAddr&) {
    return kestrun::Result<kestrun::prpc::Answer>(
        kestrun::prpc::Answer{kestrun::prpc::Answer::Kind::NoGateway, {}});
  };
  // The manifest and the archive come from the local server, under its throw-away authority.
  kestrun::fetch::RealNetwork network(files, kestrun::fetch::https::Options{.ca_file = s.ca});
  kestrun::RunSetup machine{
      {platform, files, kestrun::real_clock(), network, probe, kestrun::deploy::no_status()},
      roots};
  const long long read_before = bytes_read();
  marks.read["start"] = read_before;
  marks.start = Steady::now();
  const kestrun::Outcome outcome = kestrun::run(*opts, args, machine);
  const auto end = Steady::now();
  const long long read = bytes_read() - read_before;
  const auto* report = std::get_if<kestrun::Report>(&outcome);
  if (report == nullptr) {
    const auto* refusal = std::get_if<kestrun::Refusal>(&outcome);
    die("the run was refused: " + (refusal ? refusal->message : std::string("handed over")));
  }
  for (const auto& entry : report->components) {
    if (entry.error) die(entry.name + ": " + *entry.error);
  }
  if (!report->ok) die("the run's report is not ok");
  std::ofstream o(out);
  auto secs = [&](Steady::time_point t) {
    return std::chrono::duration<double>(t - marks.start).count();
  };
  for (const auto& [name, t] : marks.at) o << name << ' ' << secs(t) << '\n';
  for (const auto& [name, bytes] : marks.read) o << "read_" << name << ' ' << bytes << '\n';
  o << "end " << secs(end) << '\n';
  o << "read " << read << '\n';
  return 0;
}

struct Child {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `work` in a child process: its wall time and its own peak resident memory.
template <class F>
Child in_child(F work) {
  std::fflush(nullptr);
  const auto start = Steady::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) _exit(work());
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a run failed");
  return {secs, usage.ru_maxrss};
}

// A peer command, its output to the null device.
Child run_peer(const std::vector<std::string>& argv) {
  return in_child([&] {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    std::fprintf(stderr, "bench_deploy: cannot run %s\n", raw[0]);
    return 127;
  });
}

std::map<std::string, double> read_marks(const fs::path& file) {
  std::map<std::string, double> out;
  std::ifstream in(file);
  std::string name;
  double value = 0;
  while (in >> name >> value) out[name] = value;
  return out;
}

// How often the server was asked for a path so far, through our own fetch.
long requests_for(const Settings& s, const std::string& path) {
  kestrun::fetch::RealNetwork network(kestrun::files::real_file_ops(),
                                      kestrun::fetch::https::Options{.ca_file = s.ca});
  auto reader =
      network.open(fmt::format("https://localhost:{}/_control/count?path={}", s.port, path));
  if (!reader) die(reader.error());
  std::vector<char> buffer(64);
  std::string text;
  while (true) {
    auto n = (*reader)->read(buffer);
    if (!n) die(n.error());
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

std::string mib(long long bytes) { return fmt::format("{:.1f} MiB", bytes / 1048576.0); }

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--work")
      s.work = v;
    else if (a == "--port")
      s.port = std::atoi(v);
    else if (a == "--ca")
      s.ca = v;
    else if (a == "--mb")
      s.mb = std::strtoul(v, nullptr, 10);
    else if (a == "--user-mb")
      s.user_mb = std::strtoul(v, nullptr, 10);
    else if (a == "--files")
      s.files = std::strtoul(v, nullptr, 10);
    else if (a == "--runs")
      s.runs = std::max(1, std::atoi(v));
    else
      die("unknown option " + a);
  }
  if (s.work.empty() || s.port == 0 || s.ca.empty()) {
    die("usage: bench_deploy --work DIR --port N --ca FILE [--mb N] [--user-mb N] [--files N] "
        "[--runs N]");
  }
  std::printf("making a release of %zu files (about %zu MB zipped) and a %zu MB user folder...\n",
              s.files, s.mb, s.user_mb);
  std::mt19937_64 rng(42);
  const fs::path archive = make_release(s, rng);
  const auto sha = kestrun::sha256_file(archive);
  if (!sha) die(sha.error());
  write_manifest(s, *sha);
  make_running(s, rng);
  write_state(s);
  const std::string base = fmt::format("https://localhost:{}/", s.port);

  // The peers, each phase the best of the runs; the peak is the largest of any peer.
  const fs::path peer = s.work / "peer";
  const fs::path data = live_folder(s) / "data";
  std::map<std::string, double> peers;
  long peer_peak = 0;
  for (int r = 0; r < s.runs; ++r) {
    fs::remove_all(peer);
    fs::create_directories(peer / "staging");
    auto best = [&](const std::string& phase, Child c) {
      peers[phase] = peers.contains(phase) ? std::min(peers[phase], c.seconds) : c.seconds;
      peer_peak = std::max(peer_peak, c.peak_kib);
    };
    const std::string ca = s.ca.string();
    Child manifest = run_peer({"curl", "-sS", "--cacert", ca, "-o",
                               (peer / "manifest.json").string(), base + "manifest.json"});
    best("manifest", manifest);
    Child got = run_peer({"curl", "-sS", "--cacert", ca, "-o", (peer / "a.zip").string(),
                          base + "startup-2.0.0.zip"});
    Child digest = run_peer({"openssl", "dgst", "-sha256", (peer / "a.zip").string()});
    best("download+digest",
         {got.seconds + digest.seconds, std::max(got.peak_kib, digest.peak_kib)});
    best("check", digest);
    best("extract",
         run_peer({"bsdtar", "-xf", (peer / "a.zip").string(), "-C", (peer / "staging").string()}));
    const Child copied = run_peer({"cp", "-a", data.string(), (peer / "staging").string()});
    best("carry-over+swap", copied);
    // Ours flushes every copied file to the disk before the swap, and the extracted release with
    // them; this peer flushes its copies only, with `sync FILE...` (fsync of each) after them.
    const Child flushed = run_peer({"sh", "-c", "find \"$1\" -type f -exec sync {} +", "sh",
                                    (peer / "staging" / "data").string()});
    best("carry-over, flushed",
         {copied.seconds + flushed.seconds, std::max(copied.peak_kib, flushed.peak_kib)});
  }
  fs::remove_all(peer);

  // Our runs, the fastest one's phases; the peak is the largest of any run.
  std::map<std::string, double> ours;
  double ours_total = 1e18;
  long ours_peak = 0;
  long long ours_read = 0;
  std::map<std::string, long long> ours_reads;
  // Of the carry-over: the copies (the release flushed meanwhile), then the last flush.
  double ours_copy = 0;
  double ours_flush = 0;
  // Between the copies and the start of the last flush.
  double ours_join = 0;
  const fs::path marks_file = s.work / "marks";
  auto need = [](const std::map<std::string, double>& m, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      if (!m.contains(key)) die(std::string("the run passed no mark ") + key);
    }
  };
  for (int r = 0; r < s.runs; ++r) {
    reset_till(s);
    Child c = in_child([&] { return run_ours(s, marks_file); });
    ours_peak = std::max(ours_peak, c.peak_kib);
    auto m = read_marks(marks_file);
    need(m, {"manifest", "downloaded", "verified", "extracted", "stopped", "carrying", "carried",
             "copied", "flushed", "swapped", "end"});
    if (m["end"] < ours_total) {
      ours_total = m["end"];
      ours = {{"manifest", m["manifest"]},
              {"download+digest", m["downloaded"] - m["manifest"]},
              {"check", m["verified"] - m["downloaded"]},
              {"extract", m["extracted"] - m["verified"]},
              {"build+guards", m["stopped"] - m["extracted"]},
              {"carry-over+swap", m["swapped"] - m["stopped"]},
              {"the rest", m["end"] - m["swapped"]}};
      ours_copy = m["carried"] - m["carrying"];
      ours_join = m["copied"] - m["carried"];
      ours_flush = m["flushed"] - m["copied"];
      ours_read = static_cast<long long>(m["read"]);
      auto between = [&](const char* from, const char* to) {
        return static_cast<long long>(m[std::string("read_") + to] -
                                      m[std::string("read_") + from]);
      };
      ours_reads = {{"download+digest", between("manifest", "downloaded")},
                    {"check", between("downloaded", "verified")},
                    {"extract", between("verified", "extracted")},
                    {"carry-over+swap", between("extracted", "swapped")}};
    }
  }
  // The same release prepared by a --download-only run first, then the night's run, which finds
  // the build prepared and swaps it in. The till's downtime runs from the first program stopped
  // to the release renamed into place.
  double prepared_down = 1e18, prepared_total = 0, prepared_day = 0, prepared_copy = 0;
  for (int r = 0; r < s.runs; ++r) {
    reset_till(s);
    (void)in_child([&] { return run_ours(s, marks_file, true); });
    const double day = read_marks(marks_file)["end"];
    (void)in_child([&] { return run_ours(s, marks_file); });
    auto m = read_marks(marks_file);
    need(m, {"manifest", "stopped", "carrying", "carried", "copied", "swapped", "end"});
    if (m.contains("extracted")) die("the night's run built the prepared release again");
    if (m["swapped"] - m["stopped"] < prepared_down) {
      prepared_down = m["swapped"] - m["stopped"];
      prepared_total = m["end"];
      prepared_day = day;
      prepared_copy = m["carried"] - m["carrying"];
    }
  }
  if (!fs::exists(live_folder(s) / "data" / "sales.db")) {
    die("the user's files were not carried over");
  }

  // Nothing to do: the till already runs 2.0.0.
  const long manifest_before = requests_for(s, "/manifest.json");
  const long archive_before = requests_for(s, "/startup-2.0.0.zip");
  Child noop = in_child([&] { return run_ours(s, marks_file); });
  const auto noop_marks = read_marks(marks_file);
  const long manifest_asked = requests_for(s, "/manifest.json") - manifest_before;
  const long archive_asked = requests_for(s, "/startup-2.0.0.zip") - archive_before;

  const double peer_total =
      peers["manifest"] + peers["download+digest"] + peers["extract"] + peers["carry-over+swap"];
  const double flushed_total = peer_total - peers["carry-over+swap"] + peers["carry-over, flushed"];
  ours["carry-over, flushed"] = ours["carry-over+swap"];
  const long long archive_bytes = static_cast<long long>(fs::file_size(archive));
  std::printf("archive %s, user folder %zu MB; best of %d runs\n", mib(archive_bytes).c_str(),
              s.user_mb, s.runs);
  std::printf("%-20s %9s %9s %7s  %-19s %s\n", "phase", "ours s", "peers s", "ratio", "aim",
              "peers");
  // Each ratio with the aim it is held to (none where the peers do not do what ours does).
  struct Row {
    const char* phase;
    double ours;
    double peers;
    double aim;  // 0: none
    const char* who;
  };
  const Row rows[] = {
      {"manifest", ours["manifest"], peers["manifest"], 0,
       "curl (ours also starts the run: lock, state)"},
      {"download+digest", ours["download+digest"], peers["download+digest"], 0.9,
       "curl + openssl dgst -sha256"},
      {"check", ours["check"], peers["check"], 1.0,
       "openssl dgst -sha256 (ours: the archive digested again through the handle it is "
       "extracted from; the peers' sum has no such step)"},
      {"extract", ours["extract"], peers["extract"], 1.0, "bsdtar -xf"},
      {"build+guards", ours["build+guards"], 0, 0, "(uv's runs do nothing here; no peer)"},
      {"carry-over, unflushed", ours_copy, peers["carry-over+swap"], 1.5,
       "cp -a (ours: the copies)"},
      {"carry-over, flushed", ours["carry-over, flushed"], peers["carry-over, flushed"], 0.8,
       "cp -a + sync FILE... (ours: to the release in place)"},
      {"the rest", ours["the rest"], 0, 0, "(state, cache, shortcuts: no peer)"},
      {"whole run", ours_total, peer_total, 1.0, "the peers' sum (their copies not flushed)"},
      {"whole run, flushed", ours_total, flushed_total, 0.7,
       "the peers' sum, their copies flushed as ours are"},
  };
  for (const Row& r : rows) {
    const double ratio = r.peers > 0 ? r.ours / r.peers : 0;
    const std::string aim =
        r.aim <= 0 || r.peers <= 0
            ? "-"
            : fmt::format("<= {:.2f} {}", r.aim, ratio <= r.aim ? "met" : "MISSED");
    std::printf("%-20s %9.2f %9.2f %7s  %-19s %s\n", r.phase, r.ours, r.peers,
                r.peers > 0 ? fmt::format("{:.2f}", ratio).c_str() : "-", aim.c_str(), r.who);
  }
  std::printf(
      "  ours' carry-over: copies %.2f s, then the flush of the release with them %.2f s (the "
      "release itself flushed before the programs were stopped)\n",
      ours_copy, ours_join + ours_flush);
  std::printf(
      "till's downtime (first program stopped to the new release in place), best of %d:\n"
      "  not prepared: %.2f s of a %.2f s night run (its copies %.2f s)\n"
      "  prepared:     %.2f s of a %.2f s night run (its copies %.2f s), after a %.2f s "
      "--download-only run\n",
      s.runs, ours["carry-over+swap"], ours_total, ours_copy, prepared_down, prepared_total,
      prepared_copy, prepared_day);
  std::printf(
      "  prepared, against the peers: carry-over unflushed %.2f of cp -a, flushed %.2f of cp -a + "
      "sync FILE...\n",
      prepared_copy / peers["carry-over+swap"], prepared_down / peers["carry-over, flushed"]);
  const double peak_mb = ours_peak / 1024.0;
  std::printf("peak memory: ours %ld KiB, largest peer %ld KiB (aim: ours under 30 MB, %s)\n",
              ours_peak, peer_peak, peak_mb < 30 ? "met" : "MISSED");
  // Each byte the run needs: the archive twice, digested through the handle it is then
  // extracted from (its digest is known before the first entry is written, so one pass cannot do
  // both), and the user's files once (carried over). The download is received, not read; its
  // digest is taken on the way.
  long long user_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(live_folder(s) / "data")) {
    if (e.is_regular_file()) user_bytes += static_cast<long long>(e.file_size());
  }
  const long long least = 2 * archive_bytes + user_bytes;
  const double read_ratio = static_cast<double>(ours_read) / static_cast<double>(least);
  std::printf(
      "bytes read by our run: %s against %s, the archive twice (digested, extracted) and the "
      "user folder once: %.2f (aim <= 1.00 %s)\n",
      mib(ours_read).c_str(), mib(least).c_str(), read_ratio, read_ratio <= 1.0 ? "met" : "MISSED");
  std::printf("  of which download+digest %s, check %s, extract %s, carry-over+swap %s, other %s\n",
              mib(ours_reads["download+digest"]).c_str(), mib(ours_reads["check"]).c_str(),
              mib(ours_reads["extract"]).c_str(), mib(ours_reads["carry-over+swap"]).c_str(),
              mib(ours_read - ours_reads["download+digest"] - ours_reads["check"] -
                  ours_reads["extract"] - ours_reads["carry-over+swap"])
                  .c_str());
  std::printf(
      "no-op rerun: %.2f s, peak %ld KiB, manifest requested %ld, archive requested %ld, "
      "%s read (an archive hashed would be %s)\n",
      noop.seconds, noop.peak_kib, manifest_asked, archive_asked,
      mib(static_cast<long long>(noop_marks.contains("read") ? noop_marks.at("read") : -1)).c_str(),
      mib(archive_bytes).c_str());
  return 0;
}
