// The signature file's lines, their check, and the time rules of a signed manifest.
#include "manifest/signature.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/base64.h"
#include "util/text.h"

namespace kestrun::manifest {

namespace {

// An empty text passes, because all_of over nothing is true; the caller has to check the length
// itself.
bool lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One bad line refuses the whole file, even beside good ones, so tally is handed a complete list
// or nothing.
Result<std::vector<SignatureLine>> parse_lines(std::string_view text) {
  // Tested before any splitting, which bounds the work below; exactly 16384 bytes still pass.
  if (text.size() > MAX_SIGNATURE_FILE) {
    return fail(fmt::format("more than {} bytes, not a signature file", MAX_SIGNATURE_FILE));
  }
  std::vector<SignatureLine> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos, and npos + 1 wraps to 0: nothing would be removed
    // and the loop would not end. Hence the separate case that drops all the rest.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before empty lines are skipped, so the number in a message is the line's place in
    // the file.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string expected = fmt::format("\"{} KEY-ID SIGNATURE\"", SIGNATURE_TAG);
    std::vector<std::string_view> words;
    // Each single space separates, so two in a row give an empty word. With <= a space at the end
    // also yields one: "tag id sig " splits into four words and is refused.
    for (std::size_t at = 0; at <= line.size();) {
      std::size_t space = std::min(line.find(' ', at), line.size());
      words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (words.size() != 3 || words[0] != SIGNATURE_TAG) {
      return fail(fmt::format("line {}: not {}", number, expected));
    }
    // The id is later compared as exact text with the ids of the trusted keys, so only one
    // spelling is let through.
    if (words[1].size() != 16 || !lower_hex(words[1])) {
      return fail(
          fmt::format("line {}: the key id is not 16 lower-case hexadecimal digits", number));
    }
    auto bytes = base64_decode(words[2]);
    if (!bytes || bytes->size() != ecdsa::SIGNATURE_SIZE) {
      return fail(fmt::format("line {}: the signature is not {} bytes in Base64", number,
                              ecdsa::SIGNATURE_SIZE));
    }
    // Tested before the push: the sixteenth signature is kept and a seventeenth well-formed line
    // refuses the file. Lines count here, not distinct keys.
    if (lines.size() == MAX_SIGNATURES) {
      return fail(fmt::format("more than {} signatures", MAX_SIGNATURES));
    }
    lines.push_back({std::string(words[1]), std::move(*bytes)});
  }
  // Reached by an empty file and by one of blank lines alone. verify_signature relies on having at
  // least one line when it picks its reason.
  if (lines.empty()) return fail(std::string("no signature in it"));
  return lines;
}

std::string ids(std::span<const ecdsa::PublicKey> keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k.id;
  return out;
}

// Reads n decimal digits from `at`; -1 when the text ends early or holds anything else, such as a
// sign or a space. A real value is never negative, so the two can't be confused.
int digits(std::string_view text, std::size_t at, std::size_t n) {
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Single spaces and the final newline are what parse_lines expects, so the results for several
// keys can simply be joined into one file.
std::string signature_line(const ecdsa::Signature& signature) {
  return fmt::format("{} {} {}\n", SIGNATURE_TAG, signature.key.id, base64_encode(signature.bytes));
}

Result<std::vector<ecdsa::PublicKey>> parse_keys(std::string_view text) {
  std::vector<ecdsa::PublicKey> keys;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t number = 0;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    // Empty entries count too: in "A,,x" the bad key is reported as number 3, its place between
    // the commas.
    ++number;
    if (!item.empty()) {
      auto key = ecdsa::public_key_from_base64(item);
      if (!key) return fail(fmt::format("trusted key {}: {}", number, key.error()));
      keys.push_back(std::move(*key));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

Result<std::vector<SignatureLine>> parse_signature_file(std::string_view text) {
  return parse_lines(text);
}

// The id on a line only chooses which key to try; the signature check decides. A line with an
// unknown id is never verified, just listed as untrusted.
Result<Tally> tally(std::string_view manifest, std::span<const SignatureLine> lines,
                    std::span<const ecdsa::PublicKey> trusted) {
  Tally out;
  // Keeps each id once, in order of first appearance. The count of valid signers depends on this:
  // two valid lines by one key are one signer.
  auto add = [](std::vector<std::string>& to, const std::string& id) {
    if (std::ranges::find(to, id) == to.end()) to.push_back(id);
  };
  for (const SignatureLine& line : lines) {
    auto key = std::ranges::find(trusted, line.key_id, &ecdsa::PublicKey::id);
    if (key == trusted.end()) {
      add(out.untrusted, line.key_id);
    } else if (TRY(ecdsa::verify(*key, manifest, line.signature))) {
      add(out.valid, line.key_id);
    } else {
      add(out.mismatched, line.key_id);
    }
  }
  // A key with a valid line and another line that does not match has signed these bytes.
  std::erase_if(out.mismatched, [&](const std::string& id) {
    // Done after the loop because the valid line may follow the stale one. Afterwards no id is in
    // both lists.
    return std::ranges::find(out.valid, id) != out.valid.end();
  });
  return out;
}

Result<void> verify_signature(std::string_view manifest, std::string_view signatures,
                              std::span<const ecdsa::PublicKey> trusted, std::size_t required) {
  const std::vector<SignatureLine> lines = TRY(parse_lines(signatures));
  const Tally found = TRY(tally(manifest, lines, trusted));
  // A `required` of 0 is raised to 1, so an empty list of valid keys can't be accepted.
  if (found.valid.size() >= std::max<std::size_t>(required, 1)) return {};
  std::vector<std::string> why;
  if (!found.mismatched.empty()) {
    why.push_back(
        fmt::format("the signature by key {} does not match the manifest's bytes: "
                    "the manifest changed after it was signed",
                    found.mismatched.front()));
  }
  // With one signature required only the first reason is reported, so a mismatch leaves the
  // untrusted keys out; with more required both are told.
  if (!found.untrusted.empty() && (found.mismatched.empty() || required > 1)) {
    std::string by = found.untrusted.front();
    for (std::size_t i = 1; i < found.untrusted.size(); ++i) by += ", " + found.untrusted[i];
    why.push_back(found.valid.empty() && found.mismatched.empty()
                      ? fmt::format("signed only by keys this kestrun does not trust ({}); it "
                                    "trusts {}",
                                    by, ids(trusted))
                      : fmt::format("signed also by keys this kestrun does not trust ({})", by));
  }
  // `why` is not empty here: there is at least one line and no valid key, so each line's id is in
  // mismatched or untrusted, and either one alone adds a reason.
  if (required <= 1) return fail(why.front());
  std::string valid = "none";
  if (!found.valid.empty()) {
    valid = found.valid.front();
    for (std::size_t i = 1; i < found.valid.size(); ++i) valid += ", " + found.valid[i];
  }
  std::string out = fmt::format(
      "{} valid signature(s) by trusted keys ({}); this kestrun needs {} of the {} keys it "
      "trusts ({})",
      found.valid.size(), valid, required, trusted.size(), ids(trusted));
  for (const std::string& reason : why) out += "; " + reason;
  return fail(std::move(out));
}

std::optional<ecdsa::PublicKey> signer_of(std::string_view manifest, const SignatureLine& line) {
  // Recovery can give more than one candidate key for the same signature, so the id on the line
  // picks among them. An error from verify counts as no match.
  for (const ecdsa::PublicKey& key : ecdsa::recover(manifest, line.signature)) {
    if (key.id != line.key_id) continue;
    auto valid = ecdsa::verify(key, manifest, line.signature);
    if (valid && *valid) return key;
  }
  return std::nullopt;
}

Result<UtcTime> parse_utc(std::string_view text) {
  auto refused = [&] {
    return fail(fmt::format("{} is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)", quoted_form(text)));
  };
  // YYYY-MM-DDTHH:MM:SS is 19 characters.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return refused();
  }
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Month and day are only checked for being numbers; their ranges depend on the calendar and are
  // left to date.ok(). A leap second, 60, is refused.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return refused();
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return refused();
  std::string_view rest = text.substr(19);
  std::int64_t nanos = 0;
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // n includes the point: 1 means no digit follows it, more than 10 means over nine digits.
    if (n == 1 || n > 10) return refused();
    std::string fraction(rest.substr(1, n - 1));
    // Zeros go on the right, since the digits are a fraction: ".5" becomes "500000000" and ".05"
    // becomes "050000000". Nine digits also fit the 32-bit field.
    fraction.resize(9, '0');
    nanos = std::stoll(fraction);
    rest.remove_prefix(n);
  }
  // Compared as a whole, so an offset such as "+00:00" or anything after the Z is refused.
  if (rest != "Z" && rest != "z") return refused();
  return UtcTime{sys_days(date) + hours(hour) + minutes(minute) + seconds(second),
                 static_cast<std::int32_t>(nanos)};
}

UtcTime UtcTime::of(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, not towards zero, which keeps nanos from going negative before 1970: half a
  // second before the epoch is whole -1 and nanos 500000000. The member-by-member comparison needs
  // that form.
  const auto whole = floor<seconds>(time);
  return UtcTime{whole,
                 static_cast<std::int32_t>(duration_cast<nanoseconds>(time - whole).count())};
}

Result<void> check_fresh(const Manifest& manifest, std::chrono::system_clock::time_point now,
                         const std::optional<std::string>& remembered) {
  auto generated = parse_utc(manifest.generated_at);
  if (!generated) return fail(fmt::format("manifest: generated_at: {}", generated.error()));
  if (manifest.expires) {
    auto expires = parse_utc(*manifest.expires);
    if (!expires) return fail(fmt::format("manifest: expires: {}", expires.error()));
    // The moment of expiry itself already counts as expired.
    if (*expires <= UtcTime::of(now)) {
      return fail(
          fmt::format("manifest expired at {} (generated at {}); the publisher must "
                      "sign a fresh one",
                      *manifest.expires, manifest.generated_at));
    }
  }
  if (remembered) {
    // A remembered time that does not read is refused, not ignored: a damaged file must not
    // open the way to an older manifest.
    auto floor = parse_utc(*remembered);
    if (!floor) return fail(fmt::format("last accepted manifest: {}", floor.error()));
    // Strictly older, so the manifest accepted last can be taken again. Times are compared, not
    // texts: "10:00:00Z" and "10:00:00.0Z" are equal.
    if (*generated < *floor) {
      return fail(
          fmt::format("manifest generated at {} is older than the one this till "
                      "accepted before, generated at {}; an older manifest is never "
                      "taken (a stale copy or a rollback)",
                      manifest.generated_at, *remembered));
    }
  }
  return {};
}

}  // namespace kestrun::manifest
