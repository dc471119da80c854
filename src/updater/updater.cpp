/*
 * Finds a newer release, then fetches, verifies and installs its package. check() collects the
 * manifest in memory and records the outcome in Impl::offered under offer_mutex.
 * download_and_install() works on the Update its caller passes, not on the recorded offer: it
 * checks the signed comment first, streams the package into a staging file through PackageWriter,
 * and unpacks and swaps the tree in only after the file's signature holds. The installing flag
 * admits one install at a time. Installing does not start the new program; that takes a separate
 * call to restart().
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.hpp"
#include "base/unique_fd.hpp"
#include "updater/https.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/release_stamp.hpp"
#include "updater/semver.hpp"
#include "updater/tar.hpp"

namespace halvane::updater {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Manifests are small; anything bigger is not one.
constexpr std::size_t manifest_limit = 1 << 20;

// Chosen when compiling, so it names the build and not the machine: an i386 build running on an
// x86_64 kernel still reports linux-i686.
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

fs::path installed_root_of(const fs::path& exe) {
  std::error_code ec;
  // canonical follows every link and needs the file to exist. Two parent steps then turn
  // /opt/halvane/bin/halvane into /opt/halvane.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return {};
  return real.parent_path().parent_path();
}

fs::path installed_root() { return installed_root_of("/proc/self/exe"); }

namespace {

// "/opt/halvane/" and "/opt/./halvane" both name /opt/halvane.
fs::path normal_root(const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::absolute(root, ec).lexically_normal();
  // lexically_normal keeps a trailing slash, which shows as an empty filename: "/opt/halvane/"
  // needs this step to become "/opt/halvane", or later parent and sibling paths would be off by
  // one level.
  if (p.filename().empty()) p = p.parent_path();
  return p;
}

// Descriptors without close-on-exec would leak into the new program, for
// example a listening socket that then keeps its port busy.
void close_on_exec_all() {
  // The flag marks descriptors from 3 up instead of closing them, so the process can carry on
  // using them if the exec fails. When the call is refused, the loop below marks them one by one.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// A signature vouches for one release; an older or another one is refused
// before a byte of it is downloaded.
result<void> vouched_for(const PublicKey& key, const Signature& signature, const Update& update, const Version& current,
                         const std::string& target) {
  // The order matters: the comment's version and target mean nothing until the key is shown to
  // have signed them.
  if (auto r = verify_trusted_comment(key, signature); !r) return r;
  return check_release_stamp(signature.trusted_comment, update.version, current, target);
}

// Where a package's bytes go while it downloads: its file, at most `limit` of
// them, each piece reported. A local failure is kept and reported as it is.
class PackageWriter {
 public:
  PackageWriter(std::uint64_t limit, std::function<void(const ProgressEvent&)> on_event)
      : limit_(limit), on_event_(std::move(on_event)) {}

  result<void> open(const fs::path& package) {
    // O_EXCL makes an existing file or link at this path an error, so the bytes only go into a
    // file created here.
    out_ = UniqueFd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out_) return fail("cannot create " + package.string() + ": " + std::strerror(errno));
    return success();
  }

  // For https_get; they refer to this writer.
  HttpsHandlers handlers() {
    // Both callbacks hold `this`, so the writer must stay in place until the transfer ends; as a
    // local of the awaiting coroutine it does.
    return {[this](const HttpsHead& head) { return on_head(head); },
            [this](std::span<const std::uint8_t> piece) { return on_data(piece); }};
  }

  // After the transfer: its failure, else the package made durable.
  result<void> finish(const result<void>& got) {
    // save_error_ is set when this writer itself stopped the transfer, and its text then stands
    // alone. Other failures get the download prefix.
    if (!got) return fail(save_error_ ? *save_error_ : "cannot download the update package: " + got.error_text());
    // release() gives up ownership before the close, so the destructor cannot close the number
    // twice. If fsync fails, release() is not reached and the destructor closes the file.
    if (::fsync(out_.get()) != 0 || ::close(out_.release()) != 0) {
      return fail("cannot save the update package: " + std::string(std::strerror(errno)));
    }
    // Marks the end of the download only; verification and installation are still to come.
    emit({ProgressEvent::Kind::finished, std::nullopt, 0});
    return success();
  }

 private:
  result<bool> on_head(const HttpsHead& head) {
    // A plain failure rather than a local one, so finish() adds its prefix: "cannot download the
    // update package: the server answered with status 404".
    if (head.status < 200 || head.status >= 300) {
      return fail("the server answered with status " + std::to_string(head.status));
    }
    if (head.content_length && *head.content_length > limit_) {
      return local_failure("the update package is " + std::to_string(*head.content_length) +
                           " bytes, more than the limit of " + std::to_string(limit_) + " bytes");
    }
    emit({ProgressEvent::Kind::started, head.content_length, 0});
    return true;
  }

  result<void> on_data(std::span<const std::uint8_t> piece) {
    // The HTTP parser stops at Content-Length; the limit bounds a body without one.
    if (piece.size() > limit_ - received_) {
      return local_failure("the update package is larger than the limit of " + std::to_string(limit_) + " bytes");
    }
    received_ += piece.size();
    if (auto r = write_all(out_.get(), piece); !r) {
      return local_failure("cannot save the update package: " + r.error_text());
    }
    emit({ProgressEvent::Kind::progress, std::nullopt, piece.size()});
    return success();
  }

  // Records the text for finish() as well as returning it, since the returned error passes through
  // https_get first.
  error local_failure(std::string text) {
    save_error_ = text;
    return fail(std::move(text));
  }

  void emit(const ProgressEvent& e) const {
    if (on_event_) on_event_(e);
  }

  const std::uint64_t limit_;
  std::function<void(const ProgressEvent&)> on_event_;
  UniqueFd out_;
  // Never exceeds limit_, so limit_ - received_ cannot wrap. With a limit of 100 and 90 received,
  // a piece of 10 is taken and one of 11 refused.
  std::uint64_t received_ = 0;
  std::optional<std::string> save_error_;
};

// Nothing from the package is unpacked before its signature holds.
result<void> verify_and_install(const PublicKey& key, const Signature& signature, const Staging& staging,
                                const fs::path& root) {
  if (auto r = verify_file(key, signature, staging.package()); !r) return r;
  const fs::path tree = staging.tree();
  // extract_tar needs an existing empty directory; mkdir fails if the path is already there, so
  // nothing older can mix with the new tree.
  if (::mkdir(tree.c_str(), 0755) != 0) {
    return fail("cannot create " + tree.string() + ": " + std::strerror(errno));
  }
  if (auto r = extract_tar(staging.package(), tree); !r) return r;
  // Every failure up to this point returns before swap_in is given the installed root.
  if (auto r = check_tree(tree); !r) return r;
  return swap_in(tree, root);
}

}  // namespace

struct Updater::Impl {
  // The constructor fills ex and settings by position, so these two must stay first and in this
  // order.
  boost::asio::any_io_executor ex;
  Settings settings;
  std::atomic<bool> installing{false};
  std::mutex offer_mutex;
  std::optional<Update> offered;  // guarded by offer_mutex: what the last check found

  HttpsOptions https_options() const {
    HttpsOptions o;
    o.ca_file = settings.ca_file;
    o.user_agent = "halvane/" + settings.current_version;
    return o;
  }
};

Updater::Updater(boost::asio::any_io_executor ex, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(settings))) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Updater::~Updater() = default;

const Settings& Updater::settings() const { return impl_->settings; }

awaitable<result<std::optional<Update>>> Updater::check() {
  const Settings& s = impl_->settings;
  auto current = parse_version(s.current_version);
  if (!current) co_return fail("the running version is " + current.error_text());
  auto url = parse_https_url(s.endpoint);
  if (!url) co_return fail("the update endpoint is " + url.error_text());
  // Staging is only ever made beside a tree of the app's own.
  if (installable()) remove_stale_staging(normal_root(s.install_root));

  unsigned status = 0;
  std::string body;
  HttpsHandlers handlers{[&](const HttpsHead& head) -> result<bool> {
                           // Kept outside the handler so that the code after the transfer can tell
                           // 204, no update, from a failing status.
                           status = head.status;
                           return status >= 200 && status < 300 && status != 204;
                         },
                         [&](std::span<const std::uint8_t> piece) -> result<void> {
                           // Checked before appending, so body never grows past the limit; exactly
                           // 1 MiB is still accepted.
                           if (body.size() + piece.size() > manifest_limit) {
                             return fail("the update manifest is larger than 1 MiB");
                           }
                           body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                           return success();
                         }};
  auto got = co_await https_get(impl_->ex, *url, impl_->https_options(), std::move(handlers));
  if (!got) co_return std::move(got).take_error();
  if (status == 204) {
    std::lock_guard lock(impl_->offer_mutex);
    impl_->offered.reset();
    co_return std::optional<Update>{};
  }
  if (status < 200 || status >= 300) {
    co_return fail("update endpoint did not respond with a successful status code");
  }
  auto release = parse_release(body);
  if (!release) co_return std::move(release).take_error();
  auto found = offer(*release, *current, s.target);
  // An empty result also counts as found and clears the earlier offer. Failed checks leave the
  // offer as it was.
  if (found) {
    std::lock_guard lock(impl_->offer_mutex);
    impl_->offered = *found;
  }
  co_return found;
}

awaitable<result<void>> Updater::download_and_install(Update update,
                                                      std::function<void(const ProgressEvent&)> on_event) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls one
  // is refused. That return comes before `done` exists; otherwise the refused call would clear the
  // flag of the running one.
  if (impl_->installing.exchange(true)) co_return fail("an update is already being installed");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{impl_->installing};

  const Settings& s = impl_->settings;
  if (auto r = installable(); !r) co_return r;
  auto current = parse_version(s.current_version);
  if (!current) co_return fail("the running version is " + current.error_text());
  auto key = parse_public_key(s.public_key);
  if (!key) co_return std::move(key).take_error();
  auto signature = parse_signature(update.signature);
  if (!signature) co_return std::move(signature).take_error();
  if (auto r = vouched_for(*key, *signature, update, *current, s.target); !r) co_return r;
  auto url = parse_https_url(update.url);
  if (!url) co_return fail("cannot download the update package: " + url.error_text());

  const fs::path root = normal_root(s.install_root);
  remove_stale_staging(root);
  auto staging = Staging::create(root);
  if (!staging) co_return std::move(staging).take_error();

  // Download, then verify and install.
  PackageWriter writer(s.package_limit, std::move(on_event));
  // The file must be open before the transfer starts, because on_data writes straight to its
  // descriptor.
  if (auto r = writer.open(staging->package()); !r) co_return r;
  auto got = co_await https_get(impl_->ex, *url, impl_->https_options(), writer.handlers());
  if (auto r = writer.finish(got); !r) co_return r;
  co_return verify_and_install(*key, *signature, *staging, root);
}

result<void> Updater::installable() const { return check_installable(normal_root(impl_->settings.install_root)); }

std::optional<Update> Updater::offered() const {
  std::lock_guard lock(impl_->offer_mutex);
  return impl_->offered;
}

result<void> Updater::restart() {
  // Built from the install root, not from /proc/self/exe, because after an install the running
  // file need not be the one at this path.
  const fs::path exe = normal_root(impl_->settings.install_root) / "bin" / "halvane";
  close_on_exec_all();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execv(exe.c_str(), argv);
  // Reached only when execv fails; the descriptors marked above stay marked close-on-exec.
  return fail("cannot start " + exe.string() + ": " + std::strerror(errno));
}

}  // namespace halvane::updater
