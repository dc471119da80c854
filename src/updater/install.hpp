#pragma once
// Putting a new install tree in place of the old one.
#include <filesystem>

#include "base/result.hpp"

namespace halvane::updater {

// A scratch directory in the install root's parent (so renames stay on one
// filesystem), removed with all it holds when released.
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
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The tree must hold a runnable bin/halvane before it may replace anything.
result<void> check_tree(const std::filesystem::path& tree);

// Exchanges `tree` and `root` in one atomic rename where the filesystem allows
// it, else with two renames that are undone on failure. Afterwards the old
// version sits at `tree`, and `root` holds either the new or the old version.
result<void> swap_in(const std::filesystem::path& tree, const std::filesystem::path& root);

}  // namespace halvane::updater
