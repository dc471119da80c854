#include "bypass/system_proxy/saved_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/unique_fd.hpp"

namespace halvane::system_proxy {

namespace {

using json = nlohmann::json;

std::string json_string(const std::string& s) {
  // Replacement instead of an exception: these texts come from a lossy decode anyway.
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

enum class Field { mode, host, port, other };

Field field_named(const std::string& key) {
  if (key == "mode") return Field::mode;
  if (key == "socks_host") return Field::host;
  if (key == "socks_port") return Field::port;
  return Field::other;
}

// SAX reader of one SavedProxy. Keys other than the three are skipped with
// their values, however deep; anything else unexpected stops the parse.
class SavedReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  SavedProxy value;

  bool complete() const { return is_array_ ? index_ == 3 : seen_[0] && seen_[1] && seen_[2]; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(number_integer_t n) { return scalar(&n); }
  bool number_unsigned(number_unsigned_t n) {
    if (n > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(nullptr);
    auto v = static_cast<number_integer_t>(n);
    return scalar(&v);
  }
  bool number_float(number_float_t, const string_t&) { return scalar(nullptr); }
  bool string(string_t& s) {
    if (depth_ != 1) return depth_ > 1;
    auto f = next_field();
    if (!f) return false;
    if (*f == Field::other) return true;
    if (*f == Field::mode)
      value.mode = std::move(s);
    else if (*f == Field::host)
      value.socks_host = std::move(s);
    else
      return false;
    return true;
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (depth_ != 1) return true;
    pending_ = field_named(k);
    if (pending_ == Field::other) return true;
    auto& seen = seen_[static_cast<int>(pending_)];
    if (seen) return false;  // repeated key
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The field the next value at depth 1 fills, or none when there is no room for it.
  std::optional<Field> next_field() {
    if (!is_array_) return pending_;
    if (index_ >= 3) return std::nullopt;
    return static_cast<Field>(index_++);
  }

  // Non-string scalars: only an integer port is welcome; a null `port` means wrong type.
  bool scalar(const number_integer_t* port) {
    if (depth_ != 1) return depth_ > 1;
    auto f = next_field();
    if (!f) return false;
    if (*f == Field::other) return true;
    if (*f != Field::port || !port) return false;
    value.socks_port = *port;
    return true;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      is_array_ = array;
    } else if (depth_ == 1) {
      auto f = next_field();
      if (!f || *f != Field::other) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return depth_ > 0 || complete();
  }

  int depth_ = 0;
  bool is_array_ = false;
  Field pending_ = Field::other;
  bool seen_[3] = {false, false, false};
  int index_ = 0;
};

std::atomic<unsigned> temp_counter{0};

// Far above any real encoding, which is under a kilobyte.
constexpr std::size_t max_state_size = 64 * 1024;

}  // namespace

std::ostream& operator<<(std::ostream& os, const SavedProxy& s) { return os << encode_saved(s); }

std::string encode_saved(const SavedProxy& s) {
  return "{\"mode\":" + json_string(s.mode) + ",\"socks_host\":" + json_string(s.socks_host) +
         ",\"socks_port\":" + std::to_string(s.socks_port) + "}";
}

result<SavedProxy> decode_saved(std::string_view text) {
  // The parser would skip a byte-order mark; the format allows only whitespace around the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid saved proxy: byte-order mark");
  SavedReader reader;
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  if (!ok || !reader.complete()) return fail("invalid saved proxy");
  return std::move(reader.value);
}

std::optional<std::filesystem::path> state_file() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::filesystem::path(home) / ".local/state";
  } else {
    return std::nullopt;
  }
  return base / "halvane" / "system-proxy.json";
}

result<void> save_state(const SavedProxy& s) {
  auto path = state_file();
  if (!path) return fail(std::string(save_failed_text) + ": neither XDG_STATE_HOME nor HOME is set");
  const auto dir = path->parent_path();
  const auto failed = [&](const std::filesystem::path& at, int err) {
    return fail(std::string(save_failed_text) + " to " + at.string() + ": " + std::strerror(err));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failed(dir, ec.value());

  // A crash mid-write must not destroy the only copy of the user's settings:
  // write a sibling, make it durable, then swap it in.
  auto temp = *path;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failed(*path, errno);
  auto written = write_all(fd, encode_saved(s));
  int err = written ? 0 : EIO;
  if (written && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    if (!written) return fail(std::string(save_failed_text) + " to " + path->string() + ": " + written.error_text());
    return failed(*path, err);
  }
  // The rename only counts once its directory entry is on disk.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) return failed(dir, errno);
  return success();
}

void remove_state() {
  if (auto path = state_file()) ::unlink(path->c_str());
}

std::optional<SavedProxy> load_state() {
  auto path = state_file();
  if (!path) return std::nullopt;
  // Non-blocking, so a FIFO in its place cannot hold the open; then only a
  // regular file of a sane size is read (not a device behind a symlink).
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_state_size))
    return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_state_size) return std::nullopt;
  }
  auto decoded = decode_saved(text);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace halvane::system_proxy
