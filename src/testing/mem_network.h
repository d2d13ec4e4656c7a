// MemNetwork: locations served from memory behind the network seam, for tests and fuzz targets
// that must reach neither a server nor a disk.
//
//   fetch::MemNetwork net;
//   net.serve("https://h.example/deploy/uv.zip", bytes);
//   net.fail("https://h.example/deploy/uv.zip", "HTTP status 503", 2);  // the next two opens
//   ... code under test opens locations through `net` ...
//   EXPECT_EQ(net.opens("https://h.example/deploy/uv.zip"), 3);
//
// Ranges: content served with a validator answers open_from as a server with ranges does: a part
// (start() at the offset, total() the whole size) while the asked If-Range is that validator,
// past_end() when the offset is not before the end, the whole content otherwise. Content served
// without one, or after whole_only(), is answered whole. cut() makes readers fail after some
// bytes; ranges() lists what each open asked for.
//
// Locations are compared exactly as given ("file://" is not taken off). Every open is counted,
// failed or not. An open fails with "{location}: {text}" while the location has failures left
// (each failing open uses one up), and with "{location}: not served" when nothing is served there;
// otherwise its reader hands out the bytes served at the moment of the open. Readers may outlive
// the network. Every call takes one lock, so threads of a run may share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fetch/network.h"

namespace kestrun::fetch {

class MemNetwork final : public Network {
 public:
  static constexpr int ALWAYS = std::numeric_limits<int>::max();

  // From now on the location serves `bytes`, with `validator` (none: no ranges are served).
  void serve(std::string_view location, std::string_view bytes, std::string_view validator = {}) {
    std::lock_guard held(mutex_);
    served_[std::string(location)] = Served{std::string(bytes), std::string(validator)};
  }

  // From now on the location answers every request for a part with the whole content.
  void whole_only(std::string_view location) {
    std::lock_guard held(mutex_);
    whole_only_.insert(std::string(location));
  }

  // The readers of the next `times` opens of the location fail ("the connection was reset")
  // once they have handed out `after` bytes of their body.
  void cut(std::string_view location, std::size_t after, int times = 1) {
    std::lock_guard held(mutex_);
    cuts_[std::string(location)] = Cut{after, times};
  }

  // What each open of the location asked for, in order: a plain open as offset 0 and no If-Range.
  std::vector<Range> ranges(std::string_view location) const {
    std::lock_guard held(mutex_);
    auto found = ranges_.find(location);
    return found == ranges_.end() ? std::vector<Range>{} : found->second;
  }

  // The next `times` opens of the location fail with `text` (ALWAYS: every later open does).
  void fail(std::string_view location, std::string_view text, int times = ALWAYS) {
    std::lock_guard held(mutex_);
    failures_[std::string(location)] = Failure{std::string(text), times};
  }

  // How many times the location was opened, failed opens included.
  int opens(std::string_view location) const {
    std::lock_guard held(mutex_);
    auto found = opens_.find(location);
    return found == opens_.end() ? 0 : found->second;
  }

  // How many opens there were of any location.
  int all_opens() const {
    std::lock_guard held(mutex_);
    int sum = 0;
    for (const auto& [location, n] : opens_) sum += n;
    return sum;
  }

  Result<std::unique_ptr<Reader>> open(std::string_view location) override {
    return open_from(location, Range{});
  }

  Result<std::unique_ptr<Reader>> open_from(std::string_view location,
                                            const Range& range) override {
    std::lock_guard held(mutex_);
    ++opens_[std::string(location)];
    ranges_[std::string(location)].push_back(range);
    if (auto failing = failures_.find(location); failing != failures_.end()) {
      Failure& f = failing->second;
      if (f.times > 0) {
        if (f.times != ALWAYS) --f.times;
        return kestrun::fail(fmt::format("{}: {}", location, f.text));
      }
    }
    auto found = served_.find(location);
    if (found == served_.end()) return kestrun::fail(fmt::format("{}: not served", location));
    const Served& served = found->second;
    auto reader = std::make_unique<BytesReader>(served.bytes, served.validator);
    const bool part = !served.validator.empty() && range.if_range == served.validator &&
                      !whole_only_.contains(location);
    if (part && range.offset > 0) {
      if (range.offset >= served.bytes.size()) {
        reader = std::make_unique<BytesReader>(std::string(), served.validator);
        reader->past_end_ = true;
      } else {
        reader = std::make_unique<BytesReader>(served.bytes.substr(range.offset), served.validator);
        reader->start_ = range.offset;
        reader->total_ = served.bytes.size();
      }
    }
    if (auto cutting = cuts_.find(location); cutting != cuts_.end() && cutting->second.times > 0) {
      --cutting->second.times;
      reader->cut_after_ = cutting->second.after;
    }
    return reader;
  }

 private:
  struct Failure {
    std::string text;
    int times = 0;
  };

  struct Served {
    std::string bytes;
    std::string validator;
  };

  struct Cut {
    std::size_t after = 0;
    int times = 0;
  };

  class BytesReader final : public Reader {
   public:
    BytesReader(std::string bytes, std::string validator)
        : bytes_(std::move(bytes)), validator_(std::move(validator)) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      std::size_t end = std::min(bytes_.size(), cut_after_);
      if (taken_ == end && end < bytes_.size()) return kestrun::fail("the connection was reset");
      const std::size_t n = std::min(buffer.size(), end - taken_);
      std::memcpy(buffer.data(), bytes_.data() + taken_, n);
      taken_ += n;
      return n;
    }
    std::optional<std::uint64_t> length() const override { return bytes_.size(); }
    std::uint64_t start() const override { return start_; }
    std::optional<std::uint64_t> total() const override { return total_; }
    std::string validator() const override { return validator_; }
    bool past_end() const override { return past_end_; }

    std::string bytes_;
    std::string validator_;
    std::size_t taken_ = 0;
    std::size_t cut_after_ = std::numeric_limits<std::size_t>::max();
    std::uint64_t start_ = 0;
    std::optional<std::uint64_t> total_;
    bool past_end_ = false;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Served, std::less<>> served_;
  std::set<std::string, std::less<>> whole_only_;
  std::map<std::string, Cut, std::less<>> cuts_;
  std::map<std::string, std::vector<Range>, std::less<>> ranges_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::map<std::string, int, std::less<>> opens_;
};

}  // namespace kestrun::fetch
