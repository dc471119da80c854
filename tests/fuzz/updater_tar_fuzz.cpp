// Update package headers and link targets: parsing must never crash or
// accept a path that leaves the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "updater/tar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvane::updater;
  if (size < tar_block) return 0;
  auto entry = parse_tar_header(std::span<const std::uint8_t, tar_block>(data, tar_block));
  if (!entry || !*entry) return 0;
  auto path = entry_path((*entry)->name);
  if (!path) return 0;
  for (const auto& part : *path) {
    if (part == ".." || part.is_absolute()) std::abort();
  }
  if ((*entry)->type == TarEntry::Type::symlink) (void)check_symlink(*path, (*entry)->link);
  return 0;
}
