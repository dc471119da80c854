#pragma once
// Putting a new install tree in place of the old one.
#include <filesystem>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace halvane::updater {

// A scratch directory in the install root's parent (so renames stay on one
// filesystem), removed with all it holds when released. It is locked while it
// lives, so that a directory nobody holds is known to be left by a run that died.
// Threads: the one install task that created it.
class Staging {
 public:
  static result<Staging> create(const std::filesystem::path& root);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path package() const { return dir_ / "package.tar"; }
  std::filesystem::path tree() const { return dir_ / "tree"; }

 private:
  Staging(std::filesystem::path dir, UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::filesystem::path dir_;
  UniqueFd lock_;
};

// Removes the staging directories beside `root` that no live run holds: only
// directories named as Staging names them and owned by this user.
void remove_stale_staging(const std::filesystem::path& root);

// Whether the updater may replace `root` as a whole. It must be a folder (not a
// link) with a program at bin/halvane, and either PREFIX/lib/halvane, the app's
// own tree in the installed layout, or a folder that holds nothing but the app:
// bin/ with halvane alone, at most a lib/ of files and links (no folders) beside
// it, and nothing else, hidden entries included. The failure says why, in words
// for the update line.
result<void> check_app_tree(const std::filesystem::path& root);

// True for a tree the system's packages own by place: /usr and anything below
// it except /usr/local. Lexical: `root` as the running executable's tree names it.
bool package_managed(const std::filesystem::path& root);

// Whether an update may be installed into `root`: not one the package manager
// owns (package_managed, or a tree or parent folder the effective user cannot
// write), and a tree of the app's own (check_app_tree). The failure says why.
result<void> check_installable(const std::filesystem::path& root);

// The tree must hold a runnable bin/halvane before it may replace anything.
result<void> check_tree(const std::filesystem::path& tree);

// Exchanges `tree` and `root` in one atomic rename where the filesystem allows
// it, else with two renames that are undone on failure. `root` must pass
// check_installable at that moment, or nothing is moved. Afterwards the old
// version sits at `tree`, and `root` holds either the new or the old version.
result<void> swap_in(const std::filesystem::path& tree, const std::filesystem::path& root);

}  // namespace halvane::updater
