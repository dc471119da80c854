#pragma once
// The write steps every durable file shares: all the bytes, then the
// directory entry that names them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace halvane {

// Writes every byte, again after a signal or a short write. The error is the
// system's text alone; the caller names the step.
result<void> write_all(int fd, std::span<const std::uint8_t> data);
inline result<void> write_all(int fd, std::string_view data) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Makes the entries of `dir` (a new or renamed file) durable. Best effort:
// the files' own bytes were synced already, and nothing can be undone here.
void sync_directory(const std::filesystem::path& dir);

}  // namespace halvane
