// The run lock: exclusive creation, staleness by the file's last-write time, the heartbeat
// thread, adoption by token.
#include "lock/lock.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "util/json_reader.h"
#include "util/process_id.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::lock {

namespace fs = std::filesystem;
using std::chrono::system_clock;

struct Lock::Stop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
};

namespace {

// The lock file's failure, named by `file` whichever path the system failed on.
std::unexpected<LockError> failed(const fs::path& file, const OsError& error) {
  return std::unexpected(LockError{LockError::Kind::Failed, error.at(file).message()});
}

std::int64_t since_epoch_seconds(system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string holder_text(const Found& found) {
  if (!found.holder) return "pid unknown";
  const char* alive = found.life.state == ProcessLife::State::Running
                          ? "still running"
                          : "not known whether it still runs";
  return fmt::format("pid {} {}, since {}", found.holder->pid, alive,
                     utc_text(found.holder->started));
}

// The heartbeat's time: `age` seconds before `now`.
std::string heartbeat_text(const Found& found, system_clock::time_point now) {
  const std::int64_t at = since_epoch_seconds(now) - static_cast<std::int64_t>(found.age);
  return fmt::format("last heartbeat {} s ago at {}", found.age,
                     utc_text(static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0))));
}

std::unexpected<LockError> busy(const fs::path& file, const Found& found,
                                system_clock::time_point now, const Settings& settings) {
  const std::string when =
      found.holder ? fmt::format(
                         "when its pid has ended or after {} s without a "
                         "heartbeat",
                         settings.stale_after.count())
                   : fmt::format("after {} s without a heartbeat", settings.stale_after.count());
  return std::unexpected(
      LockError{LockError::Kind::Busy,
                fmt::format("another kestrun is running ({}, {}); {} is its lock, taken over {}",
                            holder_text(found), heartbeat_text(found, now), display(file), when)});
}

// The lock is being replaced by another run at this moment (it holds `guard`): the lock's own
// age says nothing then, and is not shown.
std::unexpected<LockError> busy_taking_over(const fs::path& file, const fs::path& guard,
                                            const Found& taker, const Settings& settings) {
  const std::string when = taker.holder ? fmt::format("when its pid has ended or after {} s",
                                                      settings.stale_after.count())
                                        : fmt::format("after {} s", settings.stale_after.count());
  return std::unexpected(LockError{
      LockError::Kind::Busy,
      fmt::format("another kestrun ({}) is taking over the lock {} of a run that ended; {} marks "
                  "that, {} s old, cleared {}; try again in a minute",
                  holder_text(taker), display(file), display(guard), taker.age, when)});
}

// Why the lock of a run whose pid has ended was taken over, for the run to say; a lock taken
// over for its heartbeat alone is taken silently, as it always was.
std::string takeover_note(const fs::path& file, const Found& found) {
  if (found.left != Left::PidGone && found.left != Left::PidReused) return {};
  const std::string whose =
      fmt::format("pid {}, since {}", found.holder->pid, utc_text(found.holder->started));
  if (found.left == Left::PidGone) {
    return fmt::format(
        "took over the lock {} of a run that ended ({}): no process has that "
        "pid any more",
        display(file), whose);
  }
  return fmt::format(
      "took over the lock {} of a run that ended ({}): that pid now belongs "
      "to a process started at {}",
      display(file), whose,
      utc_text(static_cast<std::uint64_t>(
          std::max<std::int64_t>(since_epoch_seconds(*found.life.started), 0))));
}

// Removes a file so that its name is free at once: on Windows a file that someone still has open
// only disappears when the last handle closes, and until then creating the name again fails. It
// is renamed to a name of its own first. Failures are ignored.
void remove_now(files::FileOps& ops, const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  fs::path gone = file;
  gone += fmt::format(".gone-{}-{}", current_process_id(), counter++);
  const bool renamed = ops.rename(file, gone).has_value();
  (void)ops.remove(renamed ? gone : file);
}

// Removes the names remove_now gave lock files ("{file}.gone-..."): a run that ended between
// the rename and the removal left one behind. Called by the run that holds the lock; failures
// are ignored.
void remove_set_aside(files::FileOps& ops, const fs::path& file) {
  const std::string prefix = display(file.filename()) + ".gone-";
  auto entries = ops.list(file.parent_path());
  if (!entries) return;
  for (const files::DirEntry& entry : *entries) {
    if (entry.kind == files::Kind::File && display(entry.path.filename()).starts_with(prefix)) {
      (void)ops.remove(entry.path);
    }
  }
}

// 32 lowercase hex digits from the system's random generator: unguessable, so that only the run
// that was handed the token can adopt the lock.
std::string make_token() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return hex(bytes);
}

// What take_over gives: the new lock file, created, and why the old one was taken over.
struct TakenOver {
  std::unique_ptr<files::OutFile> file;
  std::string note;
};

// Replaces a lock file found abandoned. Two runs that both found the same abandoned file must
// not both remove it: the second would remove the first one's fresh lock and both would go on.
// A run therefore removes the old file only while it holds "lock.takeover" (created
// exclusively, holding its Holder, removed right after), and judges the file again under it. A
// run that finds the takeover held by a live run is busy: that run is replacing the lock this
// very moment. A takeover whose run has ended, or which is older than the stale age, is cleared
// at once, so that a run that died in the middle keeps no one out for longer than a lock would.
std::expected<TakenOver, LockError> take_over(files::FileOps& ops, const fs::path& file,
                                              system_clock::time_point now,
                                              const Settings& settings) {
  fs::path guard = file;
  guard += ".takeover";
  auto taken = ops.create_new(guard);
  if (!taken && taken.error().already_exists) {
    Found taker = judge(ops, guard, now, settings);
    if (taker.left == Left::Held) return busy_taking_over(file, guard, taker, settings);
    // Left behind by a run that died while replacing the lock.
    remove_now(ops, guard);
    taken = ops.create_new(guard);
    if (!taken && taken.error().already_exists) {
      return busy_taking_over(file, guard, judge(ops, guard, now, settings), settings);
    }
  }
  if (!taken) return failed(guard, taken.error());
  const Holder taker{
      current_process_id(),
      static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch_seconds(now), 0)),
      std::string(32, '0')};
  if ((*taken)->write(taker.to_json())) (void)(*taken)->sync();
  (void)(*taken)->close();
  struct Release {
    files::FileOps& ops;
    const fs::path& guard;
    ~Release() { remove_now(ops, guard); }
  } release{ops, guard};

  TakenOver out;
  if (ops.exists(file).value_or(true)) {
    Found found = judge(ops, file, now, settings);
    if (found.left == Left::Held) return busy(file, found, now, settings);
    out.note = takeover_note(file, found);
    remove_now(ops, file);
  }
  auto created = ops.create_new(file);
  if (!created) {
    if (created.error().already_exists)
      return busy(file, judge(ops, file, now, settings), now, settings);
    return failed(file, created.error());
  }
  out.file = std::move(*created);
  return out;
}

void heartbeat(files::FileOps& ops, fs::path file, std::string token,
               std::shared_ptr<Lock::Stop> stop, Settings settings) {
  {
    std::unique_lock guard(stop->mutex);
    while (!stop->wake.wait_for(guard, settings.heartbeat, [&] { return stop->stopped; })) {
      guard.unlock();
      // Only this run's own lock is touched: one taken over as stale is another run's now.
      // The touch shares delete, so that a release at this moment still removes the file.
      if (holds(ops, file, token)) (void)ops.touch(file, system_clock::now());
      guard.lock();
    }
  }
  if (settings.on_heartbeat_end) settings.on_heartbeat_end();
}

}  // namespace

std::uint64_t heartbeat_age(files::FileOps& ops, const fs::path& file,
                            system_clock::time_point now) {
  std::int64_t now_s = since_epoch_seconds(now);
  if (now_s < 0) return 0;
  auto status = ops.status(file);
  if (!status || status->kind == files::Kind::Missing) return 0;
  std::int64_t written_s = since_epoch_seconds(status->modified);
  return now_s > written_s ? static_cast<std::uint64_t>(now_s - written_s) : 0;
}

bool is_stale_age(std::uint64_t age, std::chrono::seconds stale_after) {
  return age > static_cast<std::uint64_t>(stale_after.count());
}

Found judge(files::FileOps& ops, const fs::path& file, system_clock::time_point now,
            const Settings& settings) {
  Found found;
  if (auto text = ops.read(file)) found.holder = Holder::parse(*text);
  found.age = heartbeat_age(ops, file, now);
  if (found.holder && settings.life) {
    found.life = settings.life(found.holder->pid);
    if (found.life.state == ProcessLife::State::Gone) {
      found.left = Left::PidGone;
    } else if (found.life.state == ProcessLife::State::Running && found.life.started) {
      // The holder wrote `started` after its process had started: a process with that pid
      // started later is another one.
      const std::int64_t began = since_epoch_seconds(*found.life.started);
      if (began > 0 && static_cast<std::uint64_t>(began) > found.holder->started) {
        found.left = Left::PidReused;
      }
    }
  }
  if (found.left == Left::Held && is_stale_age(found.age, settings.stale_after)) {
    found.left = Left::Stale;
  }
  return found;
}

std::string utc_text(std::uint64_t seconds) {
  // Beyond the year 9999 the calendar text has no room; such a time comes only from a damaged file.
  if (seconds > 253402300799ULL) return fmt::format("{} unix time", seconds);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

std::string Holder::to_json() const {
  return fmt::format(
      "{{\"pid\":{},\"started\":{},\"token\":{}}}", pid, started,
      nlohmann::json(token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Holder> Holder::parse(std::string_view text) {
  if (too_deep_at(text) != std::string_view::npos) return std::nullopt;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto pid = json.find("pid");
  auto started = json.find("started");
  auto token = json.find("token");
  if (pid == json.end() || !pid->is_number_unsigned() ||
      pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (started == json.end() || !started->is_number_unsigned()) return std::nullopt;
  if (token == json.end() || !token->is_string()) return std::nullopt;
  return Holder{static_cast<std::uint32_t>(pid->get<std::uint64_t>()),
                started->get<std::uint64_t>(), token->get<std::string>()};
}

bool holds(files::FileOps& ops, const fs::path& file, std::string_view token) {
  auto text = ops.read(file);
  if (!text) return false;
  auto holder = Holder::parse(*text);
  return holder && holder->token == token;
}

std::expected<Lock, LockError> Lock::acquire(files::FileOps& ops, const fs::path& file,
                                             system_clock::time_point now) {
  return acquire(ops, file, now, Settings{});
}

std::expected<Lock, LockError> Lock::acquire(files::FileOps& ops, const fs::path& file,
                                             system_clock::time_point now,
                                             const Settings& settings) {
  if (fs::path folder = file.parent_path(); !folder.empty()) {
    if (auto made = ops.create_directories(folder); !made) return failed(file, made.error());
  }
  auto created = ops.create_new(file);
  std::string note;
  if (!created && created.error().already_exists) {
    Found found = judge(ops, file, now, settings);
    if (found.left == Left::Held) return busy(file, found, now, settings);
    TakenOver over = TRY(take_over(ops, file, now, settings));
    created = std::move(over.file);
    note = std::move(over.note);
  }
  if (!created) return failed(file, created.error());

  Holder holder{current_process_id(),
                static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch_seconds(now), 0)),
                make_token()};
  auto written = (*created)->write(holder.to_json());
  if (written) written = (*created)->sync();
  if (written) written = (*created)->close();
  if (!written) {
    (void)(*created)->close();
    remove_now(ops, file);
    return failed(file, written.error());
  }
  remove_set_aside(ops, file);

  auto stop = std::make_shared<Stop>();
  std::thread beat(heartbeat, std::ref(ops), file, holder.token, stop, settings);
  Lock lock(ops, std::move(stop), std::move(beat), file, std::move(holder.token), true);
  lock.note_ = std::move(note);
  return lock;
}

std::expected<Lock, LockError> Lock::adopt(files::FileOps& ops, const fs::path& file,
                                           std::string_view token) {
  auto text = ops.read(file);
  if (!text) return failed(file, text.error());
  auto holder = Holder::parse(*text);
  if (!holder || holder->token != token) {
    return std::unexpected(
        LockError{LockError::Kind::Busy,
                  fmt::format("{}: held by a run that is not the one that started this kestrun",
                              display(file))});
  }
  return Lock(ops, nullptr, std::thread(), file, std::move(holder->token), false);
}

Lock::Lock(files::FileOps& ops, std::shared_ptr<Stop> stop, std::thread heartbeat, fs::path path,
           std::string token, bool owned)
    : ops_(&ops),
      stop_(std::move(stop)),
      heartbeat_(std::move(heartbeat)),
      path_(std::move(path)),
      token_(std::move(token)),
      owned_(owned) {}

Lock::Lock(Lock&& other) noexcept
    : ops_(other.ops_),
      stop_(std::move(other.stop_)),
      heartbeat_(std::move(other.heartbeat_)),
      path_(std::move(other.path_)),
      token_(std::move(other.token_)),
      owned_(std::exchange(other.owned_, false)),
      note_(std::move(other.note_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    ops_ = other.ops_;
    stop_ = std::move(other.stop_);
    heartbeat_ = std::move(other.heartbeat_);
    path_ = std::move(other.path_);
    token_ = std::move(other.token_);
    owned_ = std::exchange(other.owned_, false);
    note_ = std::move(other.note_);
  }
  return *this;
}

Lock::~Lock() { release(); }

bool Lock::holds() const { return lock::holds(*ops_, path_, token_); }

void Lock::release() {
  if (owned_ && lock::holds(*ops_, path_, token_)) remove_now(*ops_, path_);
  owned_ = false;
  if (stop_) {
    {
      std::lock_guard guard(stop_->mutex);
      stop_->stopped = true;
    }
    stop_->wake.notify_all();
    // Between touches the thread ends at once. A touch in progress is waited for however long
    // the disk takes, as the removal above was: the thread uses the FileOps it was lent, which
    // the caller may drop as soon as this returns, and a thread of ours still running or ending
    // while the process exits has crashed it under Wine.
    if (heartbeat_.joinable()) heartbeat_.join();
    stop_.reset();
  }
}

}  // namespace kestrun::lock
