// The run lock: one kestrun at a time per till, through a file created exclusively and kept
// fresh by a heartbeat thread; a newer copy started by the hand-over adopts it by its token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "files/file_ops.h"
#include "util/process_id.h"

namespace kestrun::lock {

// How often a held lock's file is touched, and how old its last touch may be before the next
// run treats the lock as abandoned (stale when older than this, in whole seconds).
inline constexpr std::chrono::seconds HEARTBEAT{30};
inline constexpr std::chrono::seconds STALE_AFTER{600};

// The lock file's content: who took the lock and when.
struct Holder {
  std::uint32_t pid = 0;
  // Whole seconds since the Unix epoch when the lock was taken.
  std::uint64_t started = 0;
  // 32 lowercase hex digits identifying the run.
  std::string token;

  // Compact JSON, keys in field order, no newline.
  std::string to_json() const;
  // All three keys with their types are required; other keys are ignored.
  static std::optional<Holder> parse(std::string_view text);

  bool operator==(const Holder&) const = default;
};

struct LockError {
  // Busy: another run holds the lock, or an adopted token does not match.
  // Failed: the lock file could not be handled.
  enum class Kind { Busy, Failed } kind;
  std::string message;
};

// The timings of the lock; the defaults are the product's. Tests shorten them.
struct Settings {
  std::chrono::milliseconds heartbeat = HEARTBEAT;
  std::chrono::seconds stale_after = STALE_AFTER;
  // Called by the heartbeat thread as it ends.
  std::function<void()> on_heartbeat_end;
  // What the system says of a holder's pid (tests hand in their own answers).
  std::function<ProcessLife(std::uint32_t)> life = process_life;
};

// Why a lock file found in place may be taken over, or that it may not.
enum class Left {
  Held,       // its run is alive as far as can be told
  Stale,      // no heartbeat for more than the stale age
  PidGone,    // no process has the holder's pid
  PidReused,  // the holder's pid runs a process started after the lock was taken
};

// A lock file found in place, judged: its holder (when the file parses), the holder's pid as the
// system sees it, the heartbeat's age and the verdict.
struct Found {
  std::optional<Holder> holder;
  ProcessLife life;
  std::uint64_t age = 0;
  Left left = Left::Held;
};
// A Holder whose pid has ended, or runs a process started after the holder's `started` second,
// is taken over at once; any lock whose heartbeat is older than the stale age too. A file that
// does not parse is judged by its age alone.
Found judge(files::FileOps& ops, const std::filesystem::path& file,
            std::chrono::system_clock::time_point now, const Settings& settings);

// "2026-12-01T00:00:00Z": whole seconds since the epoch as UTC text, as --status writes times.
std::string utc_text(std::uint64_t seconds);

// Seconds from the lock file's last write (its heartbeat) to `now`; 0 when that is negative, when
// the file's times cannot be read, or when `now` is before 1970.
std::uint64_t heartbeat_age(files::FileOps& ops, const std::filesystem::path& file,
                            std::chrono::system_clock::time_point now);
// True when a lock whose heartbeat is `age` seconds old may be taken over.
bool is_stale_age(std::uint64_t age, std::chrono::seconds stale_after = STALE_AFTER);

// True exactly when the file reads and parses as a Holder with this token, byte for byte.
bool holds(files::FileOps& ops, const std::filesystem::path& file, std::string_view token);

// A held run lock. Dropping an acquired lock removes its file if the file still carries this
// lock's token and ends the heartbeat thread: at once between touches, else once the touch in
// progress has returned, however long the disk takes; no thread of the lock outlives it. An
// adopted lock leaves the file alone.
class Lock {
 public:
  // Takes the lock at `file`, `now` being the wall-clock time just before the call. A lock file
  // last touched more than 600 s before `now`, or whose holder's pid has ended or was given to a
  // later process, is removed once and creation tried once more; note() then says so.
  // Its files go through `ops`, which must outlive the lock; the heartbeat thread calls it
  // beside the caller's own calls (FileOps are safe to call from two threads at once).
  static std::expected<Lock, LockError> acquire(files::FileOps& ops,
                                                const std::filesystem::path& file,
                                                std::chrono::system_clock::time_point now);
  static std::expected<Lock, LockError> acquire(files::FileOps& ops,
                                                const std::filesystem::path& file,
                                                std::chrono::system_clock::time_point now,
                                                const Settings& settings);
  // Takes over the lock that the parent run holds, proven by its token. Checks neither the
  // age nor the pid; runs no heartbeat.
  static std::expected<Lock, LockError> adopt(files::FileOps& ops,
                                              const std::filesystem::path& file,
                                              std::string_view token);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Whether the lock file still carries this lock's token.
  bool holds() const;
  const std::string& token() const { return token_; }
  const std::filesystem::path& path() const { return path_; }
  // True when this process created the lock and removes it at the end.
  bool owned() const { return owned_; }
  // For a lock taken over because its holder's pid has ended or was given again: a sentence
  // saying whose and why; empty otherwise (a lock taken for its old heartbeat alone included).
  const std::string& note() const { return note_; }

  struct Stop;

 private:
  Lock(files::FileOps& ops, std::shared_ptr<Stop> stop, std::thread heartbeat,
       std::filesystem::path path, std::string token, bool owned);
  void release();

  files::FileOps* ops_;
  // Shared with the heartbeat thread; setting it ends the thread.
  std::shared_ptr<Stop> stop_;
  // Always joined: a thread still running or ending while the process exits has crashed the
  // process under Wine after the run was done, and it holds `ops_`.
  std::thread heartbeat_;
  std::filesystem::path path_;
  std::string token_;
  bool owned_ = false;
  std::string note_;
};

}  // namespace kestrun::lock
