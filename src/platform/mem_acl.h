// Test support: folders, files and links held in memory behind the Acl seam, each with its
// rules, as the unit tests of the walks and of the Windows platform see the system. Every apply
// and every link removed is recorded; a read or an apply can be made to answer otherwise.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/acl.h"
#include "util/text.h"

namespace kestrun::platform {

// The volume the tests' paths start from: "C:\" where paths are Windows', "/" on the host.
inline std::filesystem::path mem_volume() {
#ifdef _WIN32
  return std::filesystem::path(L"C:\\");
#else
  return std::filesystem::path("/");
#endif
}

class MemAcl : public Acl {
 public:
  struct Node {
    Kind kind = Kind::Folder;
    Descriptor rules;
    // A link the system removes as a link (Windows); Wine cannot.
    bool removable = true;
    // Where a link leads: for the tests' own checks, never followed here.
    std::filesystem::path target;
  };

  std::map<std::filesystem::path, Node> nodes;
  std::vector<std::pair<std::filesystem::path, Descriptor>> applied;
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  // Answers a read in place of the object's rules when set.
  std::function<Result<Descriptor>(const std::filesystem::path&, const Descriptor&)> on_read;
  // Fails an apply when it returns an error.
  std::function<Result<void>(const std::filesystem::path&)> on_apply;
  // Told of each entry as it is opened: a test's other process at work meanwhile.
  std::function<void(const std::filesystem::path&)> on_entry;
  std::map<std::string, std::string, std::less<>> accounts = {{"wintec", "S-1-5-21-1-2-3-1001"}};

  Node& add(const std::filesystem::path& path, Kind kind, Descriptor rules = {}) {
    Node& node = nodes[path];
    node.kind = kind;
    node.rules = std::move(rules);
    return node;
  }
  Node& add_link(const std::filesystem::path& path, const std::filesystem::path& target,
                 bool removable) {
    Node& node = add(path, Kind::Link);
    node.target = target;
    node.removable = removable;
    return node;
  }
  // The rules applied to a path, in order.
  std::vector<Descriptor> applied_to(const std::filesystem::path& path) const {
    std::vector<Descriptor> out;
    for (const auto& [where, rules] : applied) {
      if (where == path) out.push_back(rules);
    }
    return out;
  }

  // Whether anything is held below `path`.
  bool has_below(const std::filesystem::path& path) const {
    for (const auto& [where, node] : nodes) {
      auto [end, _] = std::mismatch(path.begin(), path.end(), where.begin(), where.end());
      if (end == path.end() && where != path) return true;
    }
    return false;
  }

  Result<Held> folder(const std::filesystem::path& path, bool make) override {
    std::filesystem::path at;
    for (const std::filesystem::path& part : path) {
      const std::filesystem::path parent = at;
      at /= part;
      if (!at.has_filename() || at == at.root_path() || at == at.root_name()) continue;
      auto found = nodes.find(at);
      if (found == nodes.end() && !make) {
        // A folder above the ones a test put here is taken to be there.
        if (has_below(at)) continue;
        return Held{};
      }
      if (found == nodes.end()) {
        Descriptor made{std::string(ADMINISTRATORS), false, {}};
        if (auto above = nodes.find(parent); above != nodes.end()) {
          made = inheriting(above->second.rules, true, ADMINISTRATORS);
        }
        found = nodes.emplace(at, Node{Kind::Folder, made, true, {}}).first;
      }
      if (found->second.kind == Kind::Link) return fail(fmt::format("{} is a link", display(at)));
      if (found->second.kind == Kind::File) {
        return fail(fmt::format("{}: The directory name is invalid. (os error 267)", display(at)));
      }
    }
    return std::make_unique<Object>(path, Kind::Folder);
  }

  Result<std::vector<Listed>> list(Object& folder) override {
    std::vector<Listed> out;
    for (const auto& [path, node] : nodes) {
      if (path.parent_path() == folder.path() && path != folder.path()) {
        out.push_back({path.filename(), node.kind});
      }
    }
    std::ranges::sort(out, [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
  }

  Result<Held> entry(Object& folder, const Listed& listed) override {
    const std::filesystem::path path = folder.path() / listed.name;
    auto found = nodes.find(path);
    if (found == nodes.end()) return Held{};
    if (on_entry) on_entry(path);
    return std::make_unique<Object>(path, found->second.kind);
  }

  Result<void> remove_link(Object& link) override {
    auto found = nodes.find(link.path());
    if (found == nodes.end() || found->second.kind != Kind::Link) invariant_broken("a link held");
    if (!found->second.removable) {
      return fail(
          fmt::format("{} is a link that cannot be removed as a link", display(link.path())));
    }
    nodes.erase(found);
    removed.push_back(link.path());
    return {};
  }

  Result<void> move(Object& file, Object& folder, const std::filesystem::path& name) override {
    const std::filesystem::path to = folder.path() / name;
    auto from = nodes.find(file.path());
    if (from == nodes.end()) invariant_broken("a file held");
    if (auto there = nodes.find(to); there != nodes.end() && there->second.kind == Kind::Folder) {
      return fail(fmt::format("{}: Access is denied. (os error 5)", display(to)));
    }
    Node node = from->second;
    nodes.erase(from);
    nodes[to] = std::move(node);
    moved.emplace_back(file.path(), to);
    return {};
  }

  Result<void> apply(Object& object, const Descriptor& wanted) override {
    if (on_apply) TRY(on_apply(object.path()));
    applied.emplace_back(object.path(), wanted);
    nodes[object.path()].rules = wanted;
    return {};
  }

  Result<Descriptor> read(Object& object) override {
    const Descriptor& held = nodes[object.path()].rules;
    if (on_read) return on_read(object.path(), held);
    return held;
  }

  Result<std::string> account_sid(std::string_view account) override {
    if (auto found = accounts.find(account); found != accounts.end()) return found->second;
    return fail(fmt::format(
        "the account {}: No mapping between account names and security IDs was done. (os error "
        "1332)",
        account));
  }
};

}  // namespace kestrun::platform
