#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.hpp"

namespace halvane::updater {
namespace {

namespace fs = std::filesystem;

std::string why() { return std::strerror(errno); }

// For /opt/halvane this is ".halvane.update-", which mkdtemp completes to a name such as
// .halvane.update-Ab3xYz. Creation and clean-up both build the name here, so they have to agree.
std::string staging_prefix(const fs::path& root) { return "." + root.filename().string() + ".update-"; }
constexpr std::size_t staging_suffix = 6;  // mkdtemp's XXXXXX

// The directory's own lock: held by a live Staging, free once its run has died.
UniqueFd lock_dir(const fs::path& dir, bool wait) {
  // Opens a real directory or nothing: a symlink or a plain file fails. The kernel drops the flock
  // when the descriptor closes, also when the process dies. Without `wait`, a lock held elsewhere
  // gives an empty descriptor at once.
  UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) fd.reset();
  return fd;
}

// The entries in `root` that are not the app's, sorted so the first is always the same one.
std::vector<fs::path> foreign_entries(const fs::path& root) {
  std::vector<fs::path> foreign;
  auto entries = [](const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    if (ec) out.push_back(dir);  // unreadable: nothing in it is known to be the app's
  };
  std::vector<fs::path> top;
  entries(root, top);
  for (const fs::path& entry : top) {
    struct stat st {};
    const std::string name = entry.filename().string();
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (name != "bin" && name != "lib")) {
      foreign.push_back(entry);
      continue;
    }
    std::vector<fs::path> inside;
    entries(entry, inside);
    for (const fs::path& e : inside) {
      if (name == "bin") {
        // The app, the launcher its `run` hands over to, and the desktop proxy's guard.
        const auto file = e.filename();
        if (file != "halvane" && file != "halvane-run" && file != "halvane-guard") foreign.push_back(e);
      } else if (::lstat(e.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        foreign.push_back(e);
      }
    }
  }
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

}  // namespace

result<void> check_app_tree(const fs::path& root) {
  const std::string cannot = "this copy cannot update itself: ";
  // The file name is empty for "/" and for a path ending in a slash, and the staging name is built
  // from it.
  if (root.empty() || !root.is_absolute() || root.filename().empty()) {
    return fail(cannot + "the folder it runs from is unknown");
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(cannot + root.string() + " is not a folder");
  const fs::path exe = root / "bin" / "halvane";
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(cannot + "no program at " + exe.string());
  // The installed layout reserves PREFIX/lib/halvane for the app.
  if (root.filename() == "halvane" && root.parent_path().filename() == "lib") return success();
  // The folder is replaced as a whole, so a file someone else put there would leave with the old
  // version.
  if (auto foreign = foreign_entries(root); !foreign.empty()) {
    return fail(cannot + foreign.front().string() + " is not Halvane's own");
  }
  return success();
}

// Goes by the path's text alone, without looking at the disk: /usr/lib/halvane and /usr itself are
// true, /usr/local/lib/halvane and /opt/halvane false. Normalising first turns /usr/local/../lib
// into /usr/lib.
bool package_managed(const fs::path& root) {
  const fs::path p = root.lexically_normal();
  auto part = p.begin();
  if (!p.has_root_directory() || part == p.end() || *part != "/") return false;
  if (++part == p.end() || *part != "usr") return false;
  return ++part == p.end() || *part != "local";
}

result<void> check_installable(const fs::path& root) {
  const std::string from_packages = "Updates for this installation come from your package manager";
  if (package_managed(root)) return fail(from_packages);
  // Replacing the tree moves it out of its folder: both must be writable. A
  // folder that is missing or not one is check_app_tree's to name.
  for (const fs::path& dir : {root, root.parent_path()}) {
    // Adding or removing entries in a folder takes both write and search permission. AT_EACCESS
    // asks for the effective user, whose rights the renames will use; the plain call would ask for
    // the real one.
    if (dir.empty() || ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) continue;
    if (errno == EACCES || errno == EROFS || errno == EPERM) return fail(from_packages);
  }
  return check_app_tree(root);
}

result<Staging> Staging::create(const fs::path& root) {
  // Beside root, the directory is normally on the same file system, which the later renames need.
  // mkdtemp writes the final name back into `pattern`, so from then on it is the real path.
  std::string pattern = (root.parent_path() / (staging_prefix(root) + std::string(staging_suffix, 'X'))).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot create a staging directory beside " + root.string() + ": " + why());
  }
  UniqueFd lock = lock_dir(pattern, true);
  if (lock.get() < 0) {
    // Built before the clean-up, which may overwrite errno.
    std::string text = "cannot lock the staging directory " + pattern + ": " + why();
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return fail(text);
  }
  return Staging(fs::path(pattern), std::move(lock));
}

Staging::Staging(Staging&& other) noexcept : dir_(std::move(other.dir_)), lock_(std::move(other.lock_)) {
  // A moved-from path has no guaranteed value. Clearing it makes the old object's destructor do
  // nothing, so the directory is not deleted under its new owner.
  other.dir_.clear();
}

void remove_stale_staging(const fs::path& root) {
  const std::string prefix = staging_prefix(root);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // Both length and prefix must match: for /opt/halvane that is 16 + 6 = 22 characters, so a
    // longer name with the same start is left alone.
    if (name.size() != prefix.size() + staging_suffix || !name.starts_with(prefix)) continue;
    struct stat st {};
    // Skips links, plain files and directories of other users, which merely share the name.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    UniqueFd lock = lock_dir(entry.path(), false);
    if (lock.get() < 0) continue;  // a live run's
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
  }
}

// lock_ is released after this body has run, so the directory stays marked as in use until its
// removal is over.
Staging::~Staging() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

result<void> check_tree(const fs::path& tree) {
  struct stat st {};
  fs::path exe = tree / "bin" / "halvane";
  // The owner's execute bit is required as well: without it the swap would put in a program that
  // cannot be started.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("the update package has no executable bin/halvane");
  }
  return success();
}

result<void> swap_in(const fs::path& tree, const fs::path& root) {
  // Checked again here: the folder may have gained others' files since the install began.
  if (auto r = check_installable(root); !r) return r;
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
  // The exchange is atomic: root names a complete tree at every moment, first the old and then the
  // new, and the old one is afterwards found at `tree`.
  if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    sync_directory(root.parent_path());
    return success();
  }
  // EINVAL is the answer of a file system without exchange and ENOSYS that of a kernel without the
  // call. Any other error is a real failure, and nothing has been moved yet.
  if (errno != EINVAL && errno != ENOSYS) {
    return fail("cannot swap in the new version at " + root.string() + ": " + why());
  }
  // No atomic exchange here: move the old tree aside, then the new one in.
  fs::path old = tree.parent_path() / "old";
  // The old tree has to go first, since rename cannot replace a folder that is not empty. If this
  // fails, both trees are still where they were.
  if (::rename(root.c_str(), old.c_str()) != 0) {
    return fail("cannot move the installed version aside: " + why());
  }
  if (::rename(tree.c_str(), root.c_str()) != 0) {
    // The text is taken before the old tree is renamed back, as that call may change errno.
    std::string text = "cannot move the new version into " + root.string() + ": " + why();
    ::rename(old.c_str(), root.c_str());
    return fail(text);
  }
  ::rename(old.c_str(), tree.c_str());
  sync_directory(root.parent_path());
  return success();
}

}  // namespace halvane::updater
