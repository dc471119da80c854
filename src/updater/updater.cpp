#include "updater/updater.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "updater/https.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/release_stamp.hpp"
#include "updater/semver.hpp"
#include "updater/tar.hpp"
#include "bypass/unique_fd.hpp"

namespace halvane::updater {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Manifests are small; anything bigger is not one.
constexpr std::size_t manifest_limit = 1 << 20;

std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

fs::path installed_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

namespace {

// "/opt/halvane/" and "/opt/./halvane" both name /opt/halvane.
fs::path normal_root(const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::absolute(root, ec).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p;
}

result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot save the update package: ") + std::strerror(errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return success();
}

// Descriptors without close-on-exec would leak into the new program, for
// example a listening socket that then keeps its port busy.
void close_on_exec_all() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

struct Updater::Impl {
  boost::asio::any_io_executor ex;
  Settings settings;
  std::atomic<bool> installing{false};

  HttpsOptions https_options() const {
    HttpsOptions o;
    o.ca_file = settings.ca_file;
    o.user_agent = "halvane/" + settings.current_version;
    return o;
  }
};

Updater::Updater(boost::asio::any_io_executor ex, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(settings))) {}

Updater::~Updater() = default;

const Settings& Updater::settings() const { return impl_->settings; }

awaitable<result<std::optional<Update>>> Updater::check() {
  const Settings& s = impl_->settings;
  auto current = parse_version(s.current_version);
  if (!current) co_return fail("the running version is " + current.error_text());
  auto url = parse_https_url(s.endpoint);
  if (!url) co_return fail("the update endpoint is " + url.error_text());
  remove_stale_staging(normal_root(s.install_root));

  unsigned status = 0;
  std::string body;
  HttpsHandlers handlers{
      [&](const HttpsHead& head) -> result<bool> {
        status = head.status;
        return status >= 200 && status < 300 && status != 204;
      },
      [&](std::span<const std::uint8_t> piece) -> result<void> {
        if (body.size() + piece.size() > manifest_limit) {
          return fail("the update manifest is larger than 1 MiB");
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return success();
      }};
  auto got = co_await https_get(impl_->ex, *url, impl_->https_options(), std::move(handlers));
  if (!got) co_return std::move(got).take_error();
  if (status == 204) co_return std::optional<Update>{};
  if (status < 200 || status >= 300) {
    co_return fail("update endpoint did not respond with a successful status code");
  }
  auto release = parse_release(body);
  if (!release) co_return std::move(release).take_error();
  co_return offer(*release, *current, s.target);
}

awaitable<result<void>> Updater::download_and_install(
    Update update, std::function<void(const ProgressEvent&)> on_event) {
  if (impl_->installing.exchange(true)) co_return fail("an update is already being installed");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{impl_->installing};
  auto emit = [&](ProgressEvent e) {
    if (on_event) on_event(e);
  };

  const Settings& s = impl_->settings;
  auto current = parse_version(s.current_version);
  if (!current) co_return fail("the running version is " + current.error_text());
  auto key = parse_public_key(s.public_key);
  if (!key) co_return std::move(key).take_error();
  auto signature = parse_signature(update.signature);
  if (!signature) co_return std::move(signature).take_error();
  // A signature vouches for one release; an older or another one is refused
  // before a byte of it is downloaded.
  if (auto r = verify_trusted_comment(*key, *signature); !r) co_return r;
  if (auto r = check_release_stamp(signature->trusted_comment, update.version, *current, s.target); !r) {
    co_return r;
  }
  auto url = parse_https_url(update.url);
  if (!url) co_return fail("cannot download the update package: " + url.error_text());

  const fs::path root = normal_root(s.install_root);
  remove_stale_staging(root);
  auto staging = Staging::create(root);
  if (!staging) co_return std::move(staging).take_error();
  const fs::path package = staging->package();

  UniqueFd out{::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.get() < 0) {
    co_return fail("cannot create " + package.string() + ": " + std::strerror(errno));
  }
  std::optional<std::string> save_error;  // a local failure, reported as it is
  const std::uint64_t limit = s.package_limit;
  std::uint64_t received = 0;
  HttpsHandlers handlers{
      [&](const HttpsHead& head) -> result<bool> {
        if (head.status < 200 || head.status >= 300) {
          return fail("the server answered with status " + std::to_string(head.status));
        }
        if (head.content_length && *head.content_length > limit) {
          save_error = "the update package is " + std::to_string(*head.content_length) +
                       " bytes, more than the limit of " + std::to_string(limit) + " bytes";
          return fail(*save_error);
        }
        emit({ProgressEvent::Kind::started, head.content_length, 0});
        return true;
      },
      [&](std::span<const std::uint8_t> piece) -> result<void> {
        // The HTTP parser stops at Content-Length; the limit bounds a body without one.
        if (piece.size() > limit - received) {
          save_error = "the update package is larger than the limit of " + std::to_string(limit) + " bytes";
          return fail(*save_error);
        }
        received += piece.size();
        if (auto r = write_all(out.get(), piece); !r) {
          save_error = r.error_text();
          return r;
        }
        emit({ProgressEvent::Kind::progress, std::nullopt, piece.size()});
        return success();
      }};
  auto got = co_await https_get(impl_->ex, *url, impl_->https_options(), std::move(handlers));
  if (!got) co_return fail(save_error ? *save_error : "cannot download the update package: " + got.error_text());
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    co_return fail("cannot save the update package: " + std::string(std::strerror(errno)));
  }
  emit({ProgressEvent::Kind::finished, std::nullopt, 0});

  // Nothing from the package is unpacked before its signature holds.
  if (auto r = verify_file(*key, *signature, package); !r) co_return r;
  const fs::path tree = staging->tree();
  if (::mkdir(tree.c_str(), 0755) != 0) {
    co_return fail("cannot create " + tree.string() + ": " + std::strerror(errno));
  }
  if (auto r = extract_tar(package, tree); !r) co_return r;
  if (auto r = check_tree(tree); !r) co_return r;
  co_return swap_in(tree, root);
}

result<void> Updater::restart() {
  const fs::path exe = normal_root(impl_->settings.install_root) / "bin" / "halvane";
  close_on_exec_all();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execv(exe.c_str(), argv);
  return fail("cannot start " + exe.string() + ": " + std::strerror(errno));
}

}  // namespace halvane::updater
