#pragma once
// Signed self-update: manifest check, verified download, install, restart.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "updater/update.hpp"

namespace halvane::updater {

// Well above a real package (the install tree with its bundled libraries).
inline constexpr std::uint64_t default_package_limit = std::uint64_t{512} << 20;

struct Settings {
  std::string endpoint;                                 // https://…/updates/latest.json
  std::string public_key;                               // minisign public key, base64 (152 characters)
  std::string current_version;                          // "0.1.0"
  std::string target;                                   // e.g. "linux-x86_64"
  std::filesystem::path install_root;                   // the tree holding bin/halvane and lib/
  std::optional<std::filesystem::path> ca_file;         // test builds only; else system roots
  std::uint64_t package_limit = default_package_limit;  // bytes
};

// "Started" {contentLength?}, "Progress" {chunkLength}, "Finished".
struct ProgressEvent {
  enum class Kind { started, progress, finished } kind;
  std::optional<std::uint64_t> content_length;  // started
  std::uint64_t chunk_length = 0;               // progress
};

// The settings this build was configured with. install_root is the tree the
// running executable belongs to (installed_root_of /proc/self/exe).
Settings compiled_settings();

// The tree an executable belongs to (…/bin/halvane → …), found through links:
// an install's PREFIX/bin/halvane leads to PREFIX/lib/halvane. Empty when the
// executable cannot be found.
std::filesystem::path installed_root_of(const std::filesystem::path& exe);

// Threads: any; check and install run on the async runtime, the offer is locked.
class Updater {
 public:
  Updater(boost::asio::any_io_executor ex, Settings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // nullopt: no newer version. What it finds becomes offered(). Both
  // operations first remove staging directories that runs which died left behind.
  boost::asio::awaitable<result<std::optional<Update>>> check();
  // Checks what the signature vouches for, streams the package to disk (at
  // most package_limit bytes), verifies its signature, then swaps the tree in.
  // Takes its arguments by value: the coroutine starts only when awaited.
  boost::asio::awaitable<result<void>> download_and_install(Update update,
                                                            std::function<void(const ProgressEvent&)> on_event);
  // What the last check() that succeeded found: the update it offered, or none.
  std::optional<Update> offered() const;
  // Whether an update may be installed into install_root (check_installable);
  // else why not. download_and_install refuses with the same text.
  result<void> installable() const;
  // Replaces the process with the installed executable (same environment, no
  // arguments). Returns only on failure.
  result<void> restart();

  const Settings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::updater
