#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace halvane {

namespace {

// Distinct sibling names for saves that overlap within one process.
std::atomic<unsigned> temp_counter{0};

}  // namespace

result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("nothing was written");
    // After a short write only the tail remains: if 4 of 10 bytes went out, the next pass offers
    // the last 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return success();
}

std::string_view step_text(ReplaceFailure::Step step) {
  using Step = ReplaceFailure::Step;
  switch (step) {
    case Step::make_folder:
      return "create the folder";
    case Step::create:
      return "create";
    case Step::write:
      return "write";
    case Step::close:
      return "close";
    case Step::rename:
      return "rename";
    case Step::sync_folder:
      break;
  }
  return "sync the folder";
}

int sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0 ? 0 : errno;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view text, mode_t mode) {
  using Step = ReplaceFailure::Step;
  const auto dir = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ReplaceFailure{Step::make_folder, ec.message()};

  auto temp = file;
  // For process 41 and counter 0, `state` becomes `state.tmp.41.0`, in the same folder because
  // rename cannot cross filesystems.
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return ReplaceFailure{Step::create, std::strerror(errno)};
  // The caller builds `why` before unlink runs, which could overwrite errno.
  const auto undone = [&](Step step, std::string why) {
    ::unlink(temp.c_str());
    return ReplaceFailure{step, std::move(why)};
  };
  if (auto written = write_all(fd.get(), text); !written) return undone(Step::write, written.error_text());
  if (::fsync(fd.get()) != 0) return undone(Step::write, std::strerror(errno));
  if (::close(fd.release()) != 0) return undone(Step::close, std::strerror(errno));
  if (::rename(temp.c_str(), file.c_str()) != 0) return undone(Step::rename, std::strerror(errno));
  // The rename only counts once its directory entry is on disk.
  if (const int err = sync_directory(dir)) return ReplaceFailure{Step::sync_folder, std::strerror(err)};
  return std::nullopt;
}

result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max) {
  const auto refused = [&](std::string_view why) {
    return fail("could not read " + path.string() + ": " + std::string(why));
  };
  // Non-blocking, so a FIFO in its place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return refused("a symbolic link");
    return refused(std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refused(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max) return refused("too large");
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(std::strerror(errno));
    if (n == 0) return std::optional(std::move(text));
    // It may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > max) return refused("too large");
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace halvane
