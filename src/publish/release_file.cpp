// The checks of a release's file as a till reads it: the ZIP through the till's own reader, the
// programs uv's archive must hold, an application's project as kestrun's uv runs read it,
// kestrun's and the gateway's program.
#include "publish/release_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "apps/uv_programs.h"
#include "deploy/components.h"
#include "files/mem_file_ops.h"
#include "files/zip.h"
#include "publish/pe_version.h"
#include "publish/publish.h"
#include "util/text.h"

namespace kestrun::publish {

namespace {

// The uv whose Windows archives first hold uvw.exe (apps/uv_programs.h): the till's startup
// component names it too.
using apps::FIRST_UV_WITH_UVW;

// The most of one file at an application archive's top that check holds to read it as uv would.
constexpr std::uint64_t MAX_PROJECT_FILE = 4 * 1024 * 1024;

// What check takes from an archive: every file's name and the files at its top that a till's uv
// reads.
struct ArchiveLook {
  std::vector<std::string> names;
  AppFiles app;
  std::vector<std::string> too_large;  // top files longer than MAX_PROJECT_FILE, not kept
};

// Where a top file's text goes, or nothing for an entry check does not read.
std::optional<std::string>* kept_file(const files::ZipEntry& entry, AppFiles& app) {
  auto path = files::enclosed_name(entry.name);
  if (!path) return nullptr;
  const std::string name = display(*path);
  if (ascii_iequal(name, "uv.lock")) app.lock = true;
  if (ascii_iequal(name, "pyproject.toml")) return &app.pyproject;
  if (ascii_iequal(name, "uv.toml")) return &app.uv_toml;
  return nullptr;
}

// The archive through the till's own reader, each entry read to its end (so a damaged entry is
// found as the till would find it), or the reader's refusal.
Result<ArchiveLook> look_into(std::string_view bytes) {
  files::MemFileOps memory;
  const std::filesystem::path path = "/archive.zip";
  memory.put(path, bytes);
  auto file = memory.open(path);
  if (!file) return fail(file.error().message());
  auto zip = TRY(files::ZipReader::open(std::move(*file)));
  ArchiveLook look;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto entry = TRY(zip.next());
    if (!entry) break;
    if (entry->folder) continue;
    std::optional<std::string>* keep = kept_file(*entry, look.app);
    std::string text;
    bool whole = true;
    auto reader = TRY(zip.open_entry(*entry));
    while (const std::size_t got = TRY(reader.read(buffer))) {
      if (keep == nullptr || !whole) continue;
      if (text.size() + got > MAX_PROJECT_FILE) {
        whole = false;
        look.too_large.push_back(entry->name);
        continue;
      }
      text.append(buffer.data(), got);
    }
    if (keep != nullptr && whole) *keep = std::move(text);
    look.names.push_back(entry->name);
  }
  return look;
}

// The file name of an archive entry, after its last separator.
std::string_view leaf(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The script a till starts an application by, for the applications started so.
std::optional<EntryPoint> entry_point(const ComponentInfo& info) {
  if (!info.start_script) return std::nullopt;
  return EntryPoint{info.start_script->script, info.start_script->runs_it};
}

// kestrun's own program: one that states another version than the manifest gives would hand
// every run over to itself again (or never), and one that is no program is never started.
AppFindings deployer_problems(std::string_view version, std::string_view bytes) {
  auto stated = pe_product_version(bytes);
  if (!stated) return {{stated.error()}, {}};
  if (!*stated) {
    return {{}, {"no version resource, so the version it states is not compared"}};
  }
  if (**stated != version) {
    return {{fmt::format("the program states version {} (its version resource), not {}: every "
                         "till would take it for {} and run it as {}",
                         quoted_form(**stated), quoted_form(version), version, **stated)},
            {}};
  }
  return {};
}

}  // namespace

bool starts_uvw(const manifest::Manifest& m) {
  return std::ranges::any_of(m.components, [](const auto& named) {
    const ComponentInfo* info = find_component(named.first);
    return info != nullptr && info->starts_uvw;
  });
}

AppFindings release_file_problems(std::string_view component, std::string_view version,
                                  std::string_view bytes, bool uvw) {
  if (component == DEPLOYER) return deployer_problems(version, bytes);
  const ComponentInfo* info = find_component(component);
  if (info == nullptr) return {};
  if (info->release_is_program) {
    if (bytes.starts_with("MZ")) return {};
    return {{"not a Windows program (it does not start with \"MZ\")"}, {}};
  }
  auto look = look_into(bytes);
  if (!look) return {{fmt::format("not an archive the till can read: {}", look.error())}, {}};
  AppFindings out;
  if (!info->release_programs.empty()) {
    // The till takes each program from wherever it lies in the archive.
    auto inside = [&](std::string_view program) {
      return std::ranges::any_of(
          look->names, [&](const std::string& name) { return ascii_iequal(leaf(name), program); });
    };
    for (std::string_view program : info->release_programs) {
      if (!inside(program)) out.problems.push_back(fmt::format("no {} inside", program));
    }
    if (uvw && component == UV && !inside("uvw.exe")) {
      out.problems.push_back(fmt::format(
          "no uvw.exe inside: the POS shortcuts start uvw.exe, which uv's Windows archives hold "
          "from uv {} on",
          FIRST_UV_WITH_UVW));
    }
    return out;
  }
  if (!look->too_large.empty()) {
    for (const std::string& name : look->too_large) {
      out.skipped.push_back(fmt::format("{}: more than {} bytes, not looked into",
                                        quoted_form(name), MAX_PROJECT_FILE));
    }
    return out;
  }
  const auto entry = entry_point(*info);
  if (!entry) return out;
  return judge_app_release(look->app, *entry);
}

}  // namespace kestrun::publish
