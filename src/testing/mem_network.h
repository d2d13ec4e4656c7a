// MemNetwork: locations served from memory behind the network seam, for tests and fuzz targets
// that must reach neither a server nor a disk.
//
//   fetch::MemNetwork net;
//   net.serve("https://h.example/deploy/uv.zip", bytes);
//   net.fail("https://h.example/deploy/uv.zip", "HTTP status 503", 2);  // the next two opens
//   ... code under test opens locations through `net` ...
//   EXPECT_EQ(net.opens("https://h.example/deploy/uv.zip"), 3);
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
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fetch/network.h"

namespace kestrun::fetch {

class MemNetwork final : public Network {
 public:
  static constexpr int ALWAYS = std::numeric_limits<int>::max();

  // From now on the location serves `bytes`.
  void serve(std::string_view location, std::string_view bytes) {
    std::lock_guard held(mutex_);
    served_[std::string(location)] = std::string(bytes);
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
    std::lock_guard held(mutex_);
    ++opens_[std::string(location)];
    if (auto failing = failures_.find(location); failing != failures_.end()) {
      Failure& f = failing->second;
      if (f.times > 0) {
        if (f.times != ALWAYS) --f.times;
        return kestrun::fail(fmt::format("{}: {}", location, f.text));
      }
    }
    auto found = served_.find(location);
    if (found == served_.end()) return kestrun::fail(fmt::format("{}: not served", location));
    return std::make_unique<BytesReader>(found->second);
  }

 private:
  struct Failure {
    std::string text;
    int times = 0;
  };

  class BytesReader final : public Reader {
   public:
    explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      const std::size_t n = std::min(buffer.size(), bytes_.size() - taken_);
      std::memcpy(buffer.data(), bytes_.data() + taken_, n);
      taken_ += n;
      return n;
    }
    std::optional<std::uint64_t> length() const override { return bytes_.size(); }

   private:
    std::string bytes_;
    std::size_t taken_ = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> served_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::map<std::string, int, std::less<>> opens_;
};

}  // namespace kestrun::fetch
