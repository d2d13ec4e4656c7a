// keygen and sign: the publisher's half of signed manifests. The private key never leaves its
// file except into ecdsa::sign, and no message shows its bytes.
#include <fmt/format.h>

#include <algorithm>

#include "manifest/signature.h"
#include "publish/publish.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::publish {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

constexpr std::string_view PUBLIC_PREFIX = "public key:";
constexpr std::string_view ID_PREFIX = "key id:";

}  // namespace

fs::path signature_path(const fs::path& manifest) {
  fs::path sig = manifest;
  sig += std::string(manifest::SIGNATURE_SUFFIX);
  return sig;
}

CommandResult<ecdsa::PublicKey> keygen(const fs::path& out) {
  auto pair = ecdsa::generate();
  if (!pair) return std::unexpected(Refusal::not_ok(std::move(pair).error()));
  if (auto written = write_private_file(out, pair->private_pem); !written) {
    const std::string message = written.error().at(out).message();
    if (written.error().already_exists) {
      return refuse(fmt::format("{}: exists already; keygen never replaces a key", display(out)));
    }
    return std::unexpected(Refusal::not_ok(message));
  }
  return pair->public_key;
}

CommandResult<Signed> sign(const SignArgs& args, std::chrono::system_clock::time_point now) {
  if (args.keys.empty()) return refuse("sign: --key is required");
  if (args.keys.size() > manifest::MAX_SIGNATURES) {
    return refuse(fmt::format("at most {} keys sign one manifest", manifest::MAX_SIGNATURES));
  }
  if (args.expires_in && args.no_expires) return refuse("--expires and --no-expires: choose one");
  if (args.expires_in) TRY(set_expires(args.manifest, *args.expires_in, now));
  auto bytes = read_file(args.manifest, manifest::MAX_MANIFEST_BYTES + 1);
  if (!bytes) {
    return refuse(bytes.error());
  }
  auto parsed = readable(*bytes);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // What a till built with the key would refuse is not worth a signature.
  if (auto fresh = manifest::check_fresh(*parsed, now, std::nullopt); !fresh) {
    if (fresh.error().starts_with("manifest expired at")) {
      return refuse(
          fmt::format("manifest expired at {} (generated at {}); edit expires and sign "
                      "again (sign --expires 28d does both)",
                      parsed->expires.value_or(""), parsed->generated_at));
    }
    return refuse(std::move(fresh).error());
  }
  // check_fresh read the time already.
  const manifest::UtcTime generated = manifest::parse_utc(parsed->generated_at).value();
  if (generated > manifest::UtcTime::of(now + MAX_GENERATED_AHEAD)) {
    return refuse(fmt::format(
        "generated_at {} is more than {} minutes ahead of this clock: a till that accepts it "
        "refuses every manifest generated before that time; set generated_at to now",
        quoted_form(parsed->generated_at), MAX_GENERATED_AHEAD.count()));
  }
  if (!parsed->expires && !args.no_expires) {
    return refuse(
        "the manifest has no expires: its signature would vouch for it for ever; give --expires "
        "28d (or edit expires), or sign with --no-expires to mean that");
  }
  Signed out;
  if (parsed->expires) {
    const manifest::UtcTime expires = manifest::parse_utc(*parsed->expires).value();
    if (expires > manifest::UtcTime::of(now + MAX_EXPIRES_AHEAD)) {
      out.warnings.push_back(fmt::format(
          "expires {} is more than {} days ahead: until then a copy of this manifest keeps "
          "vouching for its releases, withdrawn ones too; 28d and signing again is the usual way",
          *parsed->expires, MAX_EXPIRES_AHEAD.count() / 24));
    }
  }

  std::vector<manifest::SignatureLine> added;
  for (const fs::path& key_file : args.keys) {
    auto pem = read_file(key_file);
    if (!pem) return refuse(pem.error());
    auto signature = ecdsa::sign(*pem, *bytes);
    if (!signature) return refuse(fmt::format("{}: {}", display(key_file), signature.error()));
    if (std::ranges::find(out.signers, signature->key) != out.signers.end()) {
      return refuse(fmt::format("{}: key {} is given twice", display(key_file), signature->key.id));
    }
    out.signers.push_back(signature->key);
    added.push_back({signature->key.id, std::move(signature->bytes)});
  }
  // The signatures already beside the manifest are kept while they are signatures of these
  // bytes: each line's key comes back from its signature (signer_of), so a second signer on
  // another machine adds to the first one's file. A line of other bytes (the manifest changed
  // since) is dropped, and a key signing again replaces its own line.
  const fs::path sig = signature_path(args.manifest);
  std::vector<manifest::SignatureLine> kept;
  auto existing = read_file(sig, manifest::MAX_SIGNATURE_FILE + 1);
  if (existing && !args.replace) {
    auto lines = manifest::parse_signature_file(*existing);
    if (!lines) {
      return refuse(
          fmt::format("{}: {}; it is no signature file sign can add to: move it away "
                      "to sign afresh",
                      display(sig), lines.error()));
    }
    for (manifest::SignatureLine& line : *lines) {
      if (!manifest::signer_of(*bytes, line)) {
        if (std::ranges::find(out.dropped, line.key_id) == out.dropped.end()) {
          out.dropped.push_back(line.key_id);
        }
        continue;
      }
      kept.push_back(std::move(line));
    }
  } else if (!existing && !existing.error().not_found) {
    return refuse(existing.error());
  }

  std::erase_if(kept, [&](const manifest::SignatureLine& line) {
    return std::ranges::find(out.signers, line.key_id, &ecdsa::PublicKey::id) != out.signers.end();
  });
  // The drop of a stale line of a key that signs now is no news.
  std::erase_if(out.dropped, [&](const std::string& id) {
    return std::ranges::find(out.signers, id, &ecdsa::PublicKey::id) != out.signers.end();
  });
  std::string lines;
  for (const auto* from : {&kept, &added}) {
    for (const manifest::SignatureLine& line : *from) {
      lines += manifest::signature_line(
          ecdsa::Signature{ecdsa::PublicKey{{}, line.key_id}, line.signature});
      if (std::ranges::find(out.all, line.key_id) == out.all.end()) out.all.push_back(line.key_id);
    }
  }
  if (kept.size() + added.size() > manifest::MAX_SIGNATURES) {
    return refuse(fmt::format("{} would hold {} signatures, more than the {} a till reads",
                              display(sig), kept.size() + added.size(), manifest::MAX_SIGNATURES));
  }
  fs::path temp = sig;
  temp += ".tmp";
  if (auto written = replace_file(sig, temp, lines); !written) {
    return std::unexpected(Refusal::not_ok(written.error().message()));
  }
  return out;
}

CommandResult<std::vector<ecdsa::PublicKey>> read_key_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return refuse(text.error());
  if (text->find("-----BEGIN") != std::string::npos) {
    // The public half of a private key is what its signatures carry.
    auto signature = ecdsa::sign(*text, "the public half");
    if (!signature) return refuse(fmt::format("{}: {}", display(path), signature.error()));
    return std::vector{signature->key};
  }
  std::vector<ecdsa::PublicKey> keys;
  std::string_view rest = *text;
  std::size_t number = 0;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string line = trim(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    ++number;
    if (line.empty() || line.starts_with(ID_PREFIX)) continue;
    if (line.starts_with(PUBLIC_PREFIX)) {
      line = trim(std::string_view(line).substr(PUBLIC_PREFIX.size()));
    }
    std::string_view items = line;
    while (true) {
      const std::size_t comma = std::min(items.find(','), items.size());
      auto key = ecdsa::public_key_from_base64(trim(items.substr(0, comma)));
      if (!key) return refuse(fmt::format("{}: line {}: {}", display(path), number, key.error()));
      keys.push_back(std::move(*key));
      if (comma == items.size()) break;
      items.remove_prefix(comma + 1);
    }
  }
  if (keys.empty()) return refuse(fmt::format("{}: no public key in it", display(path)));
  return keys;
}

}  // namespace kestrun::publish
