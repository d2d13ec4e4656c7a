// Folders made and locked down with every link on the way refused.
#include "deploy/folders.h"

#include "files/links.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

Result<void> lock_down_checked(Machine& seam, const Roots& roots, const fs::path& folder,
                               bool users_read, platform::Below below) {
  TRY(files::refuse_links(seam.files, roots, folder));
  return seam.platform.lock_down(folder, users_read, below);
}

Result<void> lock_down_deploy(Machine& seam, const Roots& roots) {
  // The maker's folder first: once it is locked down no user can put anything in it, so the
  // deploy folder looked at next cannot be swapped for a link afterwards.
  TRY(lock_down_checked(seam, roots, roots.maker_data(), true, platform::Below::Keep));
  TRY(lock_down_checked(seam, roots, roots.deploy_dir(), false, platform::Below::Inherit));
  return lock_down_checked(seam, roots, roots.python_dir(), true, platform::Below::Inherit);
}

Result<void> make_folder_checked(Machine& seam, const Roots& roots, const fs::path& folder) {
  TRY(files::refuse_links(seam.files, roots, folder));
  if (auto made = seam.files.create_directories(folder); !made) {
    return fail(made.error().at(folder).message());
  }
  return files::refuse_links(seam.files, roots, folder);
}

}  // namespace kestrun::deploy
