#pragma once
// The write steps every durable file shares (all the bytes, then the
// directory entry that names them), and the one way small files are read.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane {

// Writes every byte, again after a signal or a short write. The error is the
// system's text alone; the caller names the step.
result<void> write_all(int fd, std::span<const std::uint8_t> data);
inline result<void> write_all(int fd, std::string_view data) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Makes the entries of `dir` (a new or renamed file) durable: 0, or the errno
// of the failed open or sync. Callers that can undo nothing by then ignore it,
// since the files' own bytes were synced already.
int sync_directory(const std::filesystem::path& dir);

// The step at which replace_file stopped, and the system's text for it.
struct ReplaceFailure {
  enum class Step { make_folder, create, write, close, rename, sync_folder };
  Step step;
  std::string why;
  // The folder for make_folder and sync_folder, the file for the others.
  bool in_folder() const { return step == Step::make_folder || step == Step::sync_folder; }
};

// The step as write errors name it: "create the folder", "create", "write",
// "close", "rename", "sync the folder".
std::string_view step_text(ReplaceFailure::Step step);

// Puts `text` in place of `file` so that a crash leaves either the old bytes
// or the new ones: a sibling is written, synced and renamed over the file,
// then the folder's entry is synced. Missing folders are made. Only a failed
// folder sync leaves the new file in place; otherwise no sibling remains.
// None on success. `mode` is the new file's, before the umask.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view text, mode_t mode);

// The whole of a small file the user's folders hold: none when nothing is
// there. Refused, as "could not read PATH: WHY": a symbolic link (whoever can
// plant one must not point the read elsewhere), anything but a regular file
// (a FIFO cannot hold the open), and a file of more than `max` bytes ("too
// large").
result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max);

}  // namespace halvane
