/*
 * Unpacks a ustar archive below a directory, refusing entries that would land or point outside it.
 * extract_tar reads one header block at a time; parse_tar_header validates it, entry_path cleans
 * the name, make_parents checks the way there, and extract_entry creates the item. The archive
 * descriptor's position is shared state: extract_file must consume the data and its padding
 * exactly, or the next read would not start on a header. The first error ends the run and leaves
 * what was already unpacked in place.
 */
#include "updater/tar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/unique_fd.hpp"

namespace halvane::updater {
namespace {

namespace fs = std::filesystem;

// A ustar field that fills its full width has no NUL, so the search is bounded by `len`.
std::string field(std::span<const std::uint8_t, tar_block> b, std::size_t at, std::size_t len) {
  auto begin = reinterpret_cast<const char*>(b.data()) + at;
  return std::string(begin, std::find(begin, begin + len, '\0'));
}

// Octal digits, optionally padded with spaces or NULs on either side.
std::optional<std::uint64_t> octal(std::span<const std::uint8_t, tar_block> b, std::size_t at, std::size_t len) {
  std::size_t i = at, end = at + len;
  while (i < end && (b[i] == ' ' || b[i] == 0)) ++i;
  // A blank field counts as zero, not as an error.
  if (i == end) return 0;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i, ++digits) {
    // If any of the top three bits is set, multiplying by 8 would overflow.
    if (v >> 61) return std::nullopt;
    v = v * 8 + (b[i] - '0');
  }
  for (; i < end; ++i) {
    if (b[i] != ' ' && b[i] != 0) return std::nullopt;
  }
  return digits ? std::optional<std::uint64_t>(v) : std::nullopt;
}

std::string sys_error(const std::string& step, const fs::path& p) {
  return step + " " + p.string() + ": " + std::strerror(errno);
}

// read may return less than asked, so it loops until `n` bytes are in. End of file before that
// means a truncated archive.
result<void> read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("cannot read the update package: ") + std::strerror(errno));
    if (got == 0) return fail("the update package is truncated");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return success();
}

// Creates (when `create`) the directories leading to `rel` under `dest`; refuses
// to pass through anything that is not a real directory (a link from an earlier entry).
result<void> make_parents(const fs::path& dest, const fs::path& rel, const std::string& name, bool create = true) {
  fs::path at = dest;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    struct stat st {};
    // lstat rather than stat, so a link to a directory shows up as a link and is refused.
    // Otherwise an entry "a" linking elsewhere, followed by "a/b", would be written through the
    // link.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return fail("the update package entry " + name + " passes through a non-directory");
      }
      continue;
    }
    // With `create` false a missing directory is an error as well; extract_hardlink uses this to
    // look without changing the tree.
    if (errno != ENOENT || !create || ::mkdir(at.c_str(), 0755) != 0) {
      return fail(sys_error("cannot create", at));
    }
  }
  return success();
}

// File modes without set-id or sticky bits; the owner can always read and write.
mode_t file_mode(std::uint32_t mode) { return static_cast<mode_t>((mode & 0777) | 0600); }

result<void> extract_file(int in, const fs::path& target, const TarEntry& e) {
  // O_EXCL makes an existing name fail instead of being overwritten or followed, which is how a
  // duplicate entry is noticed.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(e.mode)));
  if (!out) {
    if (errno == EEXIST) return fail("the update package holds " + e.name + " twice");
    return fail(sys_error("cannot create", target));
  }
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t left = e.size;
  while (left > 0) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto r = read_exact(in, buf.data(), n); !r) return r;
    if (auto r = write_all(out.get(), {buf.data(), n}); !r) {
      return fail("cannot write " + target.string() + ": " + r.error_text());
    }
    left -= n;
  }
  // Data is padded to a whole block: with blocks of 512, a size of 1000 leaves 24 bytes to skip
  // and a size of 1024 leaves none.
  if (auto pad = (tar_block - e.size % tar_block) % tar_block) {
    if (auto r = read_exact(in, buf.data(), pad); !r) return r;
  }
  // The umask must not strip execute bits the package asks for.
  if (::fchmod(out.get(), file_mode(e.mode)) != 0) return fail(sys_error("cannot set the mode of", target));
  if (::fsync(out.get()) != 0) return fail(sys_error("cannot write", target));
  return success();
}

// Syncing a file does not guarantee that its name in the directory is on disk, so the directories
// are synced once all entries exist. is_directory follows links, hence the extra symlink test. If
// the walk fails, the directories found so far are still synced.
void sync_dirs(const fs::path& dest) {
  std::error_code ec;
  std::vector<fs::path> dirs{dest};
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  for (auto& d : dirs) sync_directory(d);
}

}  // namespace

result<std::optional<TarEntry>> parse_tar_header(std::span<const std::uint8_t, tar_block> b) {
  // An all-zero block marks the end of the archive. It must be caught before the checksum test,
  // which it would fail.
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; })) {
    return std::optional<TarEntry>{};
  }
  auto stored = octal(b, 148, 8);
  // The checksum is the sum of all header bytes with its own eight bytes counted as spaces, so the
  // sum starts at 256 and the loop skips offsets 148 to 155.
  std::uint64_t sum = 8 * ' ';
  for (std::size_t i = 0; i < tar_block; ++i) {
    if (i < 148 || i >= 156) sum += b[i];
  }
  if (!stored || *stored != sum) return fail("the update package is not a tar archive");
  std::string magic = field(b, 257, 6);
  // POSIX archives end the magic with a NUL, GNU ones with a space. The difference also decides
  // whether the prefix field is read.
  if (magic != "ustar" && magic != "ustar ") return fail("the update package is not a ustar archive");

  TarEntry e;
  e.name = field(b, 0, 100);
  std::string prefix = magic == "ustar" ? field(b, 345, 155) : std::string{};  // GNU reuses the field
  if (!prefix.empty()) e.name = prefix + "/" + e.name;
  auto mode = octal(b, 100, 8);
  auto size = octal(b, 124, 12);
  if (!mode || !size) return fail("the update package entry " + e.name + " has a bad header");
  e.mode = static_cast<std::uint32_t>(*mode & 07777);
  e.link = field(b, 157, 100);

  char type = static_cast<char>(b[156]);
  switch (type) {
    case '0':
    case '\0':
    // Type 7, a contiguous file, is unpacked like a regular one.
    case '7':
      e.type = TarEntry::Type::file;
      e.size = *size;
      break;
    case '5':
      e.type = TarEntry::Type::directory;
      break;
    case '2':
      e.type = TarEntry::Type::symlink;
      break;
    case '1':
      e.type = TarEntry::Type::hardlink;
      break;
    default:
      return fail("the update package entry " + e.name + " has the unsupported type '" + std::string(1, type) + "'");
  }
  // Only file entries have their data read, so a size on another type would leave bytes that the
  // next step took for a header.
  if (e.type != TarEntry::Type::file && *size != 0) {
    return fail("the update package entry " + e.name + " has a bad header");
  }
  return std::optional<TarEntry>{std::move(e)};
}

// "./bin//halvane" becomes bin/halvane. Any ".." is refused, even in "a/../b" where it would stay
// inside. A name such as "./" gives an empty path, which callers must handle.
result<fs::path> entry_path(std::string_view name) {
  auto escapes = [&] { return fail("the update package entry " + std::string(name) + " escapes the install tree"); };
  if (name.empty()) return fail("the update package has an entry without a name");
  if (name.front() == '/') return escapes();
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return escapes();
    out /= part;
  }
  return out;
}

result<void> check_symlink(const fs::path& entry, std::string_view target) {
  auto escapes = [&] {
    return fail("the update package link " + entry.string() + " -> " + std::string(target) +
                " points outside the install tree");
  };
  if (target.empty() || target.front() == '/') return escapes();
  // Counts how many levels the link's directory lies below the root, which is how many leading
  // ".." the target may use. For lib/a/x that is two: "../../bin/y" passes and "../../../y" is
  // refused.
  std::size_t depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty()) ++depth;
  }
  bool named = false;
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." after a name would resolve through that name, which may itself be a link.
      if (named || depth == 0) return escapes();
      --depth;
      continue;
    }
    named = true;
  }
  return success();
}

namespace {

result<void> extract_directory(const fs::path& target, const TarEntry& e) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // An existing directory is fine: make_parents may have created it for an earlier entry, and
    // this entry then sets its mode.
    if (!S_ISDIR(st.st_mode)) return fail("the update package holds " + e.name + " twice");
  } else if (::mkdir(target.c_str(), 0700) != 0) {
    return fail(sys_error("cannot create", target));
  }
  // The owner keeps full access so that later entries can be created inside: a packaged 0555
  // becomes 0755.
  if (::chmod(target.c_str(), file_mode(e.mode) | 0700) != 0) {
    return fail(sys_error("cannot set the mode of", target));
  }
  return success();
}

result<void> extract_symlink(const fs::path& rel, const fs::path& target, const TarEntry& e) {
  if (auto r = check_symlink(rel, e.link); !r) return r;
  if (::symlink(e.link.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return fail("the update package holds " + e.name + " twice");
    return fail(sys_error("cannot create", target));
  }
  return success();
}

// Only to a regular file unpacked earlier, reached through real directories.
result<void> extract_hardlink(const fs::path& dest, const fs::path& target, const TarEntry& e) {
  // A hard link's target is a path from the archive root, unlike a symlink's, which is relative to
  // the link's own directory.
  auto source_rel = entry_path(e.link);
  if (!source_rel) return std::move(source_rel).take_error();
  fs::path source = dest / *source_rel;
  struct stat st {};
  // lstat keeps a symlink from counting as a regular file, and an empty path would name `dest`
  // itself.
  if (source_rel->empty() || !make_parents(dest, *source_rel, e.link, false) || ::lstat(source.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return fail("the update package link " + e.name + " => " + e.link + " does not name a file of the package");
  }
  if (::link(source.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return fail("the update package holds " + e.name + " twice");
    return fail(sys_error("cannot create", target));
  }
  return success();
}

// One entry at `rel` below `dest`; a file's data is read from `in`.
result<void> extract_entry(int in, const fs::path& dest, const fs::path& rel, const TarEntry& e) {
  const fs::path target = dest / rel;
  switch (e.type) {
    case TarEntry::Type::file:
      return extract_file(in, target, e);
    case TarEntry::Type::directory:
      return extract_directory(target, e);
    case TarEntry::Type::symlink:
      return extract_symlink(rel, target, e);
    case TarEntry::Type::hardlink:
      return extract_hardlink(dest, target, e);
  }
  return fail("the update package entry " + e.name + " has an unknown type");
}

}  // namespace

// `dest` must already exist, since only directories below it are created. It should be empty,
// because a file already there is reported as held twice.
result<void> extract_tar(const fs::path& archive, const fs::path& dest) {
  UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(sys_error("cannot open", archive));

  std::array<std::uint8_t, tar_block> block{};
  for (;;) {
    if (auto r = read_exact(in.get(), block.data(), block.size()); !r) return r;
    auto header = parse_tar_header(block);
    if (!header) return std::move(header).take_error();
    if (!*header) break;
    const TarEntry& e = **header;

    auto rel = entry_path(e.name);
    if (!rel) return std::move(rel).take_error();
    // The name stands for `dest` itself, as with the "./" entry many archives begin with. It is
    // skipped, so `dest` keeps its own mode.
    if (rel->empty()) {
      if (e.type != TarEntry::Type::directory) return fail("the update package has an entry without a name");
      continue;
    }
    // Must come before extract_entry, whose calls guard only the last component of the path and
    // would follow links in the ones before it.
    if (auto r = make_parents(dest, *rel, e.name); !r) return r;
    if (auto r = extract_entry(in.get(), dest, *rel, e); !r) return r;
  }
  sync_dirs(dest);
  return success();
}

}  // namespace halvane::updater
