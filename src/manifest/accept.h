// Accepting a manifest: every check of a manifest's bytes before anything works from them, one
// place for kestrun and the publisher's tool, and the loading of those bytes through the network.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/network.h"
#include "manifest/manifest.h"
#include "util/clock.h"
#include "util/ecdsa.h"
#include "util/expected.h"

namespace kestrun::manifest {

// The signature file read beside a manifest: where it was read, and its text or why it could not
// be read.
struct SignatureFile {
  std::string location;
  Result<std::string> text;
};

// A manifest's bytes judged: the manifest when the document reads, and every reason kestrun
// refuses it, in the order they are checked.
struct Review {
  std::optional<Manifest> manifest;
  std::vector<std::string> problems;
};

// Checks, in this order: the size (more than MAX_MANIFEST_BYTES is TOO_LARGE, after which
// nothing else is checked), with `trusted` keys the signature file against the exact bytes,
// `required` of the keys signing (verify_signature; "manifest signature: {location}: {reason}",
// or "manifest signature: {why it was not read}";
// with keys and no file, one that was not read), the document ("manifest: {reason}", after which
// nothing else is checked), the schema number, and each version text that is not one ("manifest:
// {"text"} is not a version", the deployer first, then per component in name order its current
// release and its previous ones in list order), then each artifact whose url names no file
// ("manifest: {nameless_artifacts' text}", in the same order).
Review review(std::string_view text, std::span<const ecdsa::PublicKey> trusted = {},
              const std::optional<SignatureFile>& signature = std::nullopt,
              std::size_t required = 1);

// The manifest of these bytes, or the first problem review() finds as the refusal's message.
Result<Manifest> accept(std::string_view text, std::span<const ecdsa::PublicKey> trusted = {},
                        const std::optional<SignatureFile>& signature = std::nullopt,
                        std::size_t required = 1);

// A manifest's bytes and, when asked for, its signature file ("{location}.sig"), each read
// through `network` with the location rule's retries (waiting through `clock`). The manifest's
// own location must pass the scheme rule and be read, no more than MAX_MANIFEST_BYTES + 1 bytes
// of it (a larger one is TOO_LARGE) and UTF-8; a signature file that cannot be read is
// left for review() to name.
struct Fetched {
  std::string text;
  std::optional<SignatureFile> signature;
};
Result<Fetched> read_manifest(fetch::Network& network, const std::string& location, Clock& clock,
                              bool with_signature);

// The manifest a run works from, and the SHA-256 of its exact bytes, which a hand-over passes to
// the newer copy so that the copy works from the same manifest.
struct Loaded {
  Manifest manifest;
  std::string sha256;
};

// read_manifest() (the signature file when there are trusted keys, `required` of which must sign
// it); with `bound_to` (the digest
// of the bytes the run that handed over accepted) bytes of any other digest are refused
// ("manifest changed during the hand-over: ..."); then accept(). The error is the refusal's
// message.
Result<Loaded> load(fetch::Network& network, const std::string& location, Clock& clock,
                    std::span<const ecdsa::PublicKey> trusted = {},
                    const std::optional<std::string>& bound_to = std::nullopt,
                    std::size_t required = 1);

}  // namespace kestrun::manifest
