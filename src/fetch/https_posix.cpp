// HTTPS in the host build: libcurl's multi interface drives one transfer as the reader asks for
// data, so the body streams through a small buffer without a thread of its own.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fetch/http_range.h"
#include "fetch/https.h"
#include "util/expected.h"

namespace kestrun::fetch::https {

namespace {

// Above this much unread data the transfer pauses until the reader catches up: as much as a
// download reads at a time (fetch's piece), so that a fast transfer seldom pauses, since each
// pause and resume costs libcurl a round of its own.
constexpr std::size_t HIGH_WATER = 1024 * 1024;
// libcurl's receive buffer: larger than its 16 KiB default, so a fast transfer costs fewer
// trips through the callback; still a fixed size whatever the body's.
constexpr long RECEIVE_BUFFER = 512 * 1024;

class CurlReader final : public Reader {
 public:
  CurlReader(std::string url, const Options& options, const Range* range)
      : url_(std::move(url)), options_(options) {
    if (range != nullptr) range_ = *range;
  }

  ~CurlReader() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  // Sets the transfer up and runs it until the body starts or the transfer ends.
  Result<void> start() {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return fail("libcurl could not start a transfer");
    error_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed, but never away from https.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit.count()));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReader::on_data);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.ca_file.c_str());
    }
    if (range_) {
      // libcurl's own range option ("N-"), not its resume option: that one fails a 200, which
      // here is an answer like any other.
      range_text_ = fmt::format("{}-", range_->offset);
      curl_easy_setopt(easy_, CURLOPT_RANGE, range_text_.c_str());
      if (!range_->if_range.empty()) {
        const std::string line = fmt::format("If-Range: {}", range_->if_range);
        headers_ = curl_slist_append(headers_, line.c_str());
        if (headers_ == nullptr) return fail("libcurl could not start a transfer");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
      }
    }
    curl_multi_add_handle(multi_, easy_);
    TRY(pump());
    return read_headers();
  }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (pending_.size() == taken_) {
      pending_.clear();
      taken_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      if (failed_) return fail(*failed_);
      TRY(pump());
    }
    std::size_t n = std::min(buffer.size(), pending_.size() - taken_);
    std::memcpy(buffer.data(), pending_.data() + taken_, n);
    taken_ += n;
    return n;
  }

  // The final response's Content-Length, known once start() has seen its headers.
  std::optional<std::uint64_t> length() const override {
    curl_off_t bytes = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &bytes) != CURLE_OK ||
        bytes < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);
  }

  std::uint64_t start() const override { return start_; }
  std::optional<std::uint64_t> total() const override { return total_; }
  std::string validator() const override { return validator_; }
  bool past_end() const override { return range_ && status() == 416; }

 private:
  long status() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // The final response's header `name`, or empty.
  std::string header(const char* name) const {
    curl_header* h = nullptr;
    if (curl_easy_header(easy_, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) {
      return {};
    }
    return h->value;
  }

  // Where the body lies in the content and its validator, from the final response's headers.
  Result<void> read_headers() {
    validator_ = pick_validator(header("ETag"), header("Last-Modified"));
    if (status() != 206) return {};
    auto range = parse_content_range(header("Content-Range"));
    if (!range) return fail("unreadable Content-Range");
    start_ = range->first;
    total_ = range->total;
    return {};
  }

  static std::size_t on_data(char* data, std::size_t, std::size_t n, void* self_ptr) {
    auto* self = static_cast<CurlReader*>(self_ptr);
    // The body of a final response that is not a success is never handed out: the transfer
    // stops at its first byte and ends as a failure.
    if (!self->status_checked_) {
      self->status_checked_ = true;
      if (auto bad = self->bad_status()) {
        self->status_error_ = std::move(bad);
        return CURL_WRITEFUNC_ERROR;
      }
    }
    // A 416's body is the server's words on the refusal, not content.
    if (self->past_end()) return n;
    if (self->pending_.size() - self->taken_ >= HIGH_WATER) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending_.append(data, n);
    return n;
  }

  // Runs the transfer until there is data to hand out or it has ended; a failed end is the
  // client's description of the failure.
  Result<void> pump() {
    while (!done_ && pending_.size() == taken_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        done_ = true;
        if (status_error_) return fail(*status_error_);
        if (msg->data.result != CURLE_OK) {
          // What arrived before the failure is handed out first: a download that is continued
          // later need not fetch it again.
          failed_ = error_[0] != '\0' ? error_ : curl_easy_strerror(msg->data.result);
          if (pending_.size() == taken_) return fail(*failed_);
          return {};
        }
        // A response without a body never reached on_data.
        if (auto bad = bad_status()) return fail(*bad);
      }
      if (done_ || pending_.size() != taken_) break;
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    }
    return {};
  }

  // "HTTP status {}" when the final response's status is outside 200-299. Checked here for
  // every response: libcurl's fail-on-error option leaves a final 1xx or 3xx a success.
  // A 416 is none when a range was asked: it is the answer "nothing from there on".
  std::optional<std::string> bad_status() {
    const long code = status();
    if (code >= 200 && code <= 299) return std::nullopt;
    if (code == 416 && range_) return std::nullopt;
    return fmt::format("HTTP status {}", code);
  }

  std::string url_;
  Options options_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  std::string pending_;
  std::size_t taken_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool status_checked_ = false;
  std::optional<std::string> status_error_;
  // The transfer's failure, reported once the data that came before it is read.
  std::optional<std::string> failed_;
  std::optional<Range> range_;
  std::string range_text_;
  curl_slist* headers_ = nullptr;
  std::uint64_t start_ = 0;
  std::optional<std::uint64_t> total_;
  std::string validator_;
};

}  // namespace

Result<std::unique_ptr<Reader>> get(std::string_view url, const Options& options,
                                    const Range* range) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto reader = std::make_unique<CurlReader>(std::string(url), options, range);
  if (auto started = reader->start(); !started) {
    return fail(fmt::format("{}: {}", url, started.error()));
  }
  return std::unique_ptr<Reader>(std::move(reader));
}

}  // namespace kestrun::fetch::https
