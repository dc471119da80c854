// The relay's pipe memory with many stalled readers: what the engine holds in
// pipes, read from the engine's own descriptors, and whether another program
// of the same user still gets full-size pipes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;

constexpr uid_t unprivileged = 65534;

long read_number(const char* path) {
  long v = 0;
  if (std::FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%ld", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v;
}

// The size of every pipe the process holds open, each pipe once however many
// ends of it are open, read on copies of its descriptors.
std::size_t pipe_bytes_of(pid_t pid) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return 0;
  std::map<std::string, std::size_t> pipes;
  const auto dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !link.string().starts_with("pipe:")) continue;
    const int number = std::stoi(entry.path().filename().string());
    Fd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
    if (!copy) continue;  // closed in the meantime
    const int size = ::fcntl(copy.get(), F_GETPIPE_SZ);
    if (size > 0) pipes[link.string()] = static_cast<std::size_t>(size);
  }
  std::size_t total = 0;
  for (const auto& [name, size] : pipes) total += size;
  return total;
}

// In a child of user `uid`: a new pipe's size, and whether it could be
// enlarged to 1 MiB (0 when not).
std::pair<int, int> fresh_pipe_as(uid_t uid) {
  int report[2];
  if (::pipe(report) != 0) return {0, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    int out[2] = {0, 0};
    if (::getuid() == uid || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) {
      int fds[2];
      if (::pipe(fds) == 0) {
        out[0] = ::fcntl(fds[1], F_GETPIPE_SZ);
        out[1] = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      }
    }
    (void)!::write(report[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(report[1]);
  int got[2] = {0, 0};
  if (::read(report[0], got, sizeof got) != sizeof got) got[0] = got[1] = 0;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {got[0], std::max(got[1], 0)};
}

// A tunnel whose client reads nothing and offers a small window in small
// segments, so the engine's socket towards it stays small too and what the
// target sends piles up in the engine's pipe.
Fd slow_reader(std::uint16_t proxy, std::uint16_t target) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int buffer = 4 << 10, segment = 1024;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  auto a = loopback(proxy);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  set_timeouts(fd.get(), 10s);
  if (!send_all(fd, socks_request_ipv4(target))) return Fd();
  const Bytes want{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (recv_exact(fd, want.size()) != want) return Fd();
  return fd;
}

// The engine runs as an ordinary user when the test may switch to one: then
// the user's pipe allowance applies to it as it does on a desktop.
std::vector<std::string> as_ordinary_user() {
  if (::geteuid() != 0) return {};
  const std::string id = std::to_string(unprivileged);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

TEST(RelayPipes, stalled_readers_stay_within_the_pipe_budget) {
  const uid_t user = ::geteuid() == 0 ? unprivileged : ::geteuid();
  const long soft_pages = read_number("/proc/sys/fs/pipe-user-pages-soft");
  ASSERT_GT(soft_pages, 0) << "no pipe allowance to measure against";
  const std::size_t allowance = static_cast<std::size_t>(soft_pages) * static_cast<std::size_t>(::getpagesize());
  // Enough stalled readers that pipes of 1 MiB each would use the allowance up.
  const std::size_t stalled = std::max<std::size_t>(100, allowance / (std::size_t{1} << 20) + 8);
  constexpr int small_buffer = 4 << 10;

  EngineProcess engine(as_ordinary_user());
  const auto proxy = port_of(engine.start(loopback_config("fixed", 0)));
  ASSERT_NE(proxy, 0);
  // Pipes it holds before any connection (its standard streams, and
  // whatever it inherited) are not the relay's.
  const std::size_t before = pipe_bytes_of(engine.pid());
  Crowd targets;
  std::vector<Fd> clients;
  std::vector<Fd> floods;
  std::size_t flooded = 0;
  // In two steps: the average is read over the first hundred, the allowance
  // over them all.
  for (const std::size_t upto : {std::size_t{100}, stalled}) {
    while (clients.size() < upto) {
      clients.push_back(slow_reader(proxy, targets.port()));
      ASSERT_TRUE(clients.back()) << clients.size();
    }
    auto accepted = targets.take(upto - floods.size());
    ASSERT_EQ(floods.size() + accepted.size(), upto);
    for (auto& t : accepted) ::setsockopt(t.get(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    for (auto n : fill(accepted, std::size_t{4} << 20)) flooded += n;
    for (auto& t : accepted) floods.push_back(std::move(t));

    const std::size_t held = pipe_bytes_of(engine.pid()) - before;
    std::fprintf(stderr, "%zu stalled readers: %zu KiB in pipes, %zu KiB each\n", upto, held >> 10,
                 (held / upto) >> 10);
    if (upto == 100) {
      EXPECT_LE(held / upto, std::size_t{256} << 10) << "pipe bytes per stalled connection";
    }
  }
  const std::size_t held = pipe_bytes_of(engine.pid()) - before;
  EXPECT_LE(held, allowance / 4) << "the engine's pipes against the user's allowance of " << (allowance >> 10)
                                 << " KiB";
  ASSERT_EQ(engine.stats()["active"], stalled);

  // Another program of the same user still gets a full pipe and can grow it.
  const auto [size, grown] = fresh_pipe_as(user);
  EXPECT_GE(size, 64 << 10);
  EXPECT_GE(grown, 1 << 20);

  // Every byte still arrives once the readers read, through whatever pipe
  // size or copy each connection fell back to.
  for (auto& t : floods) ::shutdown(t.get(), SHUT_WR);
  std::size_t received = 0;
  for (auto& c : clients) {
    set_timeouts(c.get(), 5s);
    received += drain(c);
  }
  EXPECT_EQ(received, flooded);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  EXPECT_EQ(engine.stats()["bytesDown"], flooded);
}

}  // namespace
