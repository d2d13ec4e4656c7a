// HTTPS in kestrun.exe: WinHTTP, with the system's certificate store and proxy settings.
// WinHTTP has no limit on a whole request, so each operation gets the time that is left of it
// and the deadline is checked again between reads.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fetch/http_range.h"
#include "fetch/https.h"
#include "util/text.h"
#include "util/win32_error.h"

namespace kestrun::fetch::https {

namespace {

using Clock = std::chrono::steady_clock;

// The text of a WinHTTP or system error code.
std::string error_of(DWORD code) {
  void* module = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST
                     ? static_cast<void*>(GetModuleHandleW(L"winhttp.dll"))
                     : nullptr;
  std::string text = windows_message(code, module);
  if (text.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        text = "the operation timed out";
        break;
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
        text = "the server's certificate does not verify";
        break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        text = "no secure channel could be set up";
        break;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        text = "cannot connect";
        break;
      case WSAETIMEDOUT:
        text = "the operation timed out";
        break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        text = "the server name cannot be resolved";
        break;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        text = "the connection was reset";
        break;
      default:
        text = "WinHTTP error";
    }
  }
  return fmt::format("{} (os error {})", text, code);
}

std::string last_error() { return error_of(GetLastError()); }

std::wstring wide(std::string_view text) {
  std::u16string w = utf8_to_utf16(text);
  return std::wstring(w.begin(), w.end());
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// What a response says beside its body: where the body lies in the content, the content's
// validator, and whether the asked range lay past the content's end.
struct Answer {
  std::optional<std::uint64_t> length;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
  std::string validator;
  bool past_end = false;
};

class WinHttpReader final : public Reader {
 public:
  WinHttpReader(Handle session, Handle connection, Handle request, Clock::time_point deadline,
                std::chrono::milliseconds time_limit, Answer answer)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        deadline_(deadline),
        time_limit_(time_limit),
        length_(answer.length),
        answer_(std::move(answer)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    // A 416's body is the server's words on the refusal, not content.
    if (answer_.past_end) return 0;
    DWORD left = remaining_ms(deadline_);
    if (left == 0) return fail(timed_out(time_limit_));
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof(left));
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!WinHttpReadData(request_.h, buffer.data(), want, &got)) {
      DWORD code = GetLastError();
      // Past the deadline, whatever timed out (WinHTTP's own code or the socket's), the cause
      // is the time limit.
      if (remaining_ms(deadline_) == 0) return fail(timed_out(time_limit_));
      return fail(error_of(code));
    }
    if (got == 0 && length_ && received_ != *length_) {
      // A connection cut short can look like an end of the body; the length says otherwise.
      return fail(fmt::format("the body ended after {} of {} bytes", received_, *length_));
    }
    received_ += got;
    return static_cast<std::size_t>(got);
  }

  std::optional<std::uint64_t> length() const override { return length_; }
  std::uint64_t start() const override { return answer_.start; }
  std::optional<std::uint64_t> total() const override { return answer_.total; }
  std::string validator() const override { return answer_.validator; }
  bool past_end() const override { return answer_.past_end; }

  static DWORD remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0
                             : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 0x7fffffff));
  }

  static std::string timed_out(std::chrono::milliseconds time_limit) {
    return fmt::format("the request took longer than {} s", time_limit.count() / 1000.0);
  }

 private:
  Handle session_;
  Handle connection_;
  Handle request_;
  Clock::time_point deadline_;
  std::chrono::milliseconds time_limit_;
  std::optional<std::uint64_t> length_;
  Answer answer_;
  std::uint64_t received_ = 0;
};

// A response header's text (UTF-8), or empty when it has none.
std::string header_text(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::u16string text(size / sizeof(char16_t) + 1, u'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(char16_t));
  return utf16_to_utf8(text);
}

// The digits of Content-Length, or none.
std::optional<std::uint64_t> content_length(HINTERNET request) {
  std::string text = header_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The response's answer beside its body; a 206 whose Content-Range does not read fails.
Result<Answer> answer_of(HINTERNET request, DWORD status, const Range* range) {
  Answer answer;
  answer.validator = pick_validator(header_text(request, WINHTTP_QUERY_ETAG),
                                    header_text(request, WINHTTP_QUERY_LAST_MODIFIED));
  if (range != nullptr && status == 416) {
    answer.past_end = true;
    return answer;
  }
  answer.length = content_length(request);
  if (status == 206) {
    auto parsed = parse_content_range(header_text(request, WINHTTP_QUERY_CONTENT_RANGE));
    if (!parsed) return fail("unreadable Content-Range");
    answer.start = parsed->first;
    answer.total = parsed->total;
  }
  return answer;
}

Result<std::unique_ptr<Reader>> request(const std::string& url,
                                        std::chrono::milliseconds time_limit, const Range* range) {
  Clock::time_point deadline = Clock::now() + time_limit;
  std::wstring wurl = wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return fail(last_error());
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The system's proxy settings: the automatic kind where Windows has it (8.1 and later).
  Handle session(WinHttpOpen(L"kestrun", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.h == nullptr) {
    session = Handle(WinHttpOpen(L"kestrun", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (session.h == nullptr) return fail(last_error());
  int limit = static_cast<int>(WinHttpReader::remaining_ms(deadline));
  // Name resolution and the response wait get the whole limit; connecting and sending keep the
  // client's own defaults (60 s and 30 s) unless less time is left.
  if (!WinHttpSetTimeouts(session.h, limit, std::min(limit, 60000), std::min(limit, 30000),
                          limit)) {
    return fail(last_error());
  }
  Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (connection.h == nullptr) return fail(last_error());
  Handle req(WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (req.h == nullptr) return fail(last_error());
  DWORD response_wait = static_cast<DWORD>(limit);
  WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait,
                   sizeof(response_wait));
  std::wstring headers;
  if (range != nullptr) {
    headers = wide(fmt::format("Range: {}\r\n", range_value(*range)));
    if (!range->if_range.empty()) headers += wide(fmt::format("If-Range: {}\r\n", range->if_range));
  }
  if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0) ||
      !WinHttpReceiveResponse(req.h, nullptr)) {
    DWORD code = GetLastError();
    if (WinHttpReader::remaining_ms(deadline) == 0) {
      return fail(WinHttpReader::timed_out(time_limit));
    }
    return fail(error_of(code));
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(last_error());
  }
  const bool refused_range = range != nullptr && status == 416;
  if ((status < 200 || status > 299) && !refused_range) {
    return fail(fmt::format("HTTP status {}", status));
  }
  Answer answer = TRY(answer_of(req.h, status, range));
  return std::unique_ptr<Reader>(
      std::make_unique<WinHttpReader>(std::move(session), std::move(connection), std::move(req),
                                      deadline, time_limit, std::move(answer)));
}

}  // namespace

// options.ca_file is not used: kestrun.exe trusts the system's certificate store alone.
Result<std::unique_ptr<Reader>> get(std::string_view url, const Options& options,
                                    const Range* range) {
  auto reader = request(std::string(url), options.time_limit, range);
  if (!reader) return fail(fmt::format("{}: {}", url, reader.error()));
  return reader;
}

}  // namespace kestrun::fetch::https
