// Accepting a manifest's bytes, and reading them and their signature file through the network.
#include "manifest/accept.h"

#include <fmt/format.h>

#include "fetch/fetch.h"
#include "manifest/signature.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun::manifest {

// Brings in a manifest's bytes and judges them. load() takes the text and signature file from
// read_manifest(), compares the text's digest with bound_to when one is given, and then passes
// both to accept(), which returns the manifest or the first problem review() collected. A failure
// to read the signature file travels along as data, so review() reports it in its own order
// instead of the read ending there.
Review review(std::string_view text, std::span<const ecdsa::PublicKey> trusted,
              const std::optional<SignatureFile>& signature, std::size_t required) {
  Review out;
  if (text.size() > MAX_MANIFEST_BYTES) {
    out.problems.emplace_back(TOO_LARGE);
    return out;
  }
  // With no keys the signature is not looked at, even when one is passed in.
  if (!trusted.empty()) {
    if (!signature) {
      out.problems.push_back("manifest signature: no signature file was read");
    } else if (!signature->text) {
      out.problems.push_back(fmt::format("manifest signature: {}", signature->text.error()));
    } else if (auto ok = verify_signature(text, *signature->text, trusted, required); !ok) {
      out.problems.push_back(
          fmt::format("manifest signature: {}: {}", signature->location, ok.error()));
    }
  }
  // A failed signature check does not stop the parse, so a Review can hold a manifest and problems
  // together; callers must test problems, not the presence of a manifest.
  auto parsed = parse(text);
  if (!parsed) {
    out.problems.push_back(fmt::format("manifest: {}", parsed.error()));
    return out;
  }
  const Manifest& m = *parsed;
  if (m.schema != SCHEMA) {
    out.problems.push_back(
        fmt::format("manifest schema {} but this deployer reads {}; publish a matching deployer",
                    m.schema, SCHEMA));
  }
  for (const std::string& bad : invalid_versions(m)) {
    out.problems.push_back(fmt::format("manifest: {} is not a version", quoted_form(bad)));
  }
  for (const std::string& nameless : nameless_artifacts(m)) {
    out.problems.push_back(fmt::format("manifest: {}", nameless));
  }
  // m refers into parsed, so this move must stay after the last check that uses m.
  out.manifest = std::move(*parsed);
  return out;
}

Result<Manifest> accept(std::string_view text, std::span<const ecdsa::PublicKey> trusted,
                        const std::optional<SignatureFile>& signature, std::size_t required) {
  Review judged = review(text, trusted, signature, required);
  if (!judged.problems.empty()) return fail(std::move(judged.problems.front()));
  // Set whenever problems is empty: the returns that leave the manifest unset add a problem first.
  return std::move(*judged.manifest);
}

Result<Fetched> read_manifest(fetch::Network& network, const std::string& location, Clock& clock,
                              bool with_signature) {
  TRY(fetch::check_scheme(location));
  Fetched out;
  std::string bytes = TRY(fetch::with_retries(
      location, clock, [&] { return fetch::read_prefix(network, location, MAX_MANIFEST_BYTES); }));
  // Refused after the retries, not among them: a larger manifest stays larger.
  if (bytes.size() > MAX_MANIFEST_BYTES) return fail(std::string(TOO_LARGE));
  out.text = TRY(fetch::utf8_text(std::move(bytes), location));
  if (with_signature) {
    std::string sig_location = location + std::string(SIGNATURE_SUFFIX);
    // No TRY here: a failure is kept for review() to report. The lambda borrows sig_location,
    // which is moved from only after the retries end.
    auto text = fetch::with_retries(sig_location, clock, [&] {
      return fetch::read_whole(network, sig_location, MAX_SIGNATURE_FILE);
    });
    out.signature = SignatureFile{std::move(sig_location), std::move(text)};
  }
  return out;
}

Result<Loaded> load(fetch::Network& network, const std::string& location, Clock& clock,
                    std::span<const ecdsa::PublicKey> trusted,
                    const std::optional<std::string>& bound_to, std::size_t required) {
  Fetched read = TRY(read_manifest(network, location, clock, !trusted.empty()));
  // Hashed before accept(), so changed bytes are refused as changed even when they would not parse
  // either.
  std::string sha256 = sha256_hex(read.text);
  if (bound_to && !digests_equal(sha256, *bound_to)) {
    return fail(fmt::format(
        "manifest changed during the hand-over: {} now has SHA-256 {}, the run that handed over "
        "accepted {}",
        location, sha256, *bound_to));
  }
  return Loaded{TRY(accept(read.text, trusted, read.signature, required)), std::move(sha256)};
}

}  // namespace kestrun::manifest
