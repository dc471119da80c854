#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.hpp"

namespace halvane::updater {
namespace {

namespace fs = std::filesystem;

std::string why() { return std::strerror(errno); }

}  // namespace

result<Staging> Staging::create(const fs::path& root) {
  std::string pattern = (root.parent_path() / ("." + root.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot create a staging directory beside " + root.string() + ": " + why());
  }
  return Staging(fs::path(pattern));
}

Staging::Staging(Staging&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

Staging::~Staging() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

result<void> check_tree(const fs::path& tree) {
  struct stat st {};
  fs::path exe = tree / "bin" / "halvane";
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("the update package has no executable bin/halvane");
  }
  return success();
}

result<void> swap_in(const fs::path& tree, const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return fail("cannot find the installed version at " + root.string() + ": " + why());
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail("cannot find the installed version at " + root.string() + ": Not a directory");
  }
  // The new tree takes the place of the old one, permissions included.
  if (::chmod(tree.c_str(), st.st_mode & 07777) != 0) {
    return fail("cannot prepare " + tree.string() + ": " + why());
  }
  if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    sync_directory(root.parent_path());
    return success();
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return fail("cannot swap in the new version at " + root.string() + ": " + why());
  }
  // No atomic exchange here: move the old tree aside, then the new one in.
  fs::path old = tree.parent_path() / "old";
  if (::rename(root.c_str(), old.c_str()) != 0) {
    return fail("cannot move the installed version aside: " + why());
  }
  if (::rename(tree.c_str(), root.c_str()) != 0) {
    std::string text = "cannot move the new version into " + root.string() + ": " + why();
    ::rename(old.c_str(), root.c_str());
    return fail(text);
  }
  ::rename(old.c_str(), tree.c_str());
  sync_directory(root.parent_path());
  return success();
}

}  // namespace halvane::updater
