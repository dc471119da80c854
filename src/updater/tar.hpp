#pragma once
// A small ustar reader for update packages: regular files, directories and links
// that stay inside the tree being unpacked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::updater {

inline constexpr std::size_t tar_block = 512;

struct TarEntry {
  enum class Type { file, directory, symlink, hardlink } type = Type::file;
  std::string name;  // as stored (prefix/name)
  std::uint32_t mode = 0;
  std::uint64_t size = 0;  // content bytes that follow (files only)
  std::string link;        // symlink or hardlink target
};

// nullopt: an all-zero block, the end of the archive.
result<std::optional<TarEntry>> parse_tar_header(std::span<const std::uint8_t, tar_block> block);

// The entry's path relative to the tree ("./" parts dropped); empty for the
// tree itself. Absolute names and ".." parts are refused.
result<std::filesystem::path> entry_path(std::string_view name);

// A symlink at `entry` (relative to the tree) may point only at relative
// targets that stay inside the tree: leading ".." parts no deeper than the
// link's own directory, then plain names.
result<void> check_symlink(const std::filesystem::path& entry, std::string_view target);

// Unpacks `archive` into the existing empty directory `dest`.
result<void> extract_tar(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace halvane::updater
