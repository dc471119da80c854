// What "auto" keeps per site, through real connections: any bytes as a server
// name with any strategy, a file another version or a hand left unreadable, a
// server that answers late, how often the file is written, and two engines of
// one user.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "bypass/dns/resolve.hpp"
#include "bypass/hello/strategy.hpp"
#include "bypass/sites/sites.hpp"
#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/run_sync.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A state folder of the test's own, shared by the engines it starts.
class StateFolder {
 public:
  StateFolder() {
    char tmpl[] = "/tmp/halvane-site-memory-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
    fs::create_directories(path_ / "halvane");
  }
  ~StateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::vector<std::string> engine_wrapper() const { return {"env", "XDG_STATE_HOME=" + path_.string()}; }
  fs::path file() const { return path_ / "halvane" / "sites.json"; }
  std::string text() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t set_aside() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(path_ / "halvane"))
      n += e.path().filename().string().starts_with("sites.json.corrupt-");
    return n;
  }

 private:
  fs::path path_;
};

nlohmann::json sites_of(EngineProcess& engine) { return engine.call("bypass_sites")["ok"]; }

// Every server name that cannot be a site, and one that can.
const std::vector<std::string>& odd_names() {
  static const std::vector<std::string> names{
      "\xff\xfe.example",           "caf\xC3\xA9.test",    "a b.test", "line\nbreak",
      std::string("nul\0.test", 9), std::string(300, 'q'), ""};
  return names;
}

// With any strategy, a server name the memory cannot keep goes through like
// any other, the engine stays up, and the file keeps reading back whole: the
// name is simply not remembered.
TEST(site_memory, any_bytes_as_a_server_name_with_any_strategy) {
  StateFolder state;
  AnsweringServer server;
  {
    EngineProcess engine(state.engine_wrapper());
    for (auto strategy : halvane::hello::strategy_names()) {
      // Over loopback no hop limit runs out: that form's decoy always reaches the server.
      if (strategy == "decoy-ttl") continue;
      const auto proxy = port_of(engine.start(loopback_config(std::string(strategy), 0)));
      ASSERT_NE(proxy, 0) << strategy;
      for (const auto& name : odd_names())
        EXPECT_TRUE(reached(proxy, server.port(), client_hello(name).bytes)) << strategy << ": " << name.size();
      EXPECT_TRUE(reached(proxy, server.port(), client_hello("Good.TEST").bytes)) << strategy;
      const auto stats = engine.stats();
      ASSERT_TRUE(stats.contains("failures")) << strategy << ": " << stats;
      EXPECT_EQ(stats["failures"], 0) << strategy;
      // The stop saves; the engine answers after it.
      EXPECT_EQ(engine.call("bypass_stop"), (nlohmann::json{{"ok", nullptr}})) << strategy;
    }
    const auto sites = sites_of(engine);
    ASSERT_EQ(sites.size(), 1u) << sites;
    EXPECT_EQ(sites[0]["site"], "good.test");

    // A name that cannot be a site shows in an error text as escaped bytes.
    server.reset_everything(true);
    const auto proxy = port_of(engine.start(loopback_config("auto", 0)));
    EXPECT_FALSE(reached(proxy, server.port(), client_hello("\xff\xfe.Example").bytes));
    ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }));
    EXPECT_EQ(engine.stats()["lastError"],
              "\\xff\\xfe.example: blocked with every strategy (tried sni-middle, tls-record, oob, disorder, "
              "decoy, decoy-md5, decoy-ttl, sni-start)");
    engine.call("bypass_stop");
    const auto fixed = port_of(engine.start(loopback_config("sni-middle", 0)));
    EXPECT_FALSE(reached(fixed, server.port(), client_hello("a\tb").bytes));
    ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }));
    EXPECT_EQ(engine.stats()["lastError"], "a\\x09b: reset right after the ClientHello");
    EXPECT_EQ(engine.finish(), 0);
  }
  auto on_disk = halvane::sites::decode_sites(state.text());
  ASSERT_TRUE(on_disk) << on_disk.error_text() << ": " << state.text();
  ASSERT_EQ(on_disk->size(), 1u);
  EXPECT_EQ(on_disk->front().name, "good.test");
  EXPECT_EQ(state.set_aside(), 0u);
  EngineProcess next(state.engine_wrapper());
  EXPECT_EQ(sites_of(next).size(), 1u);
}

// A file this version cannot read (a bad name written by hand, say) is set
// aside whole and kept; the memory starts empty and the next file is whole.
// One from before slow servers were remembered still reads.
TEST(site_memory, a_file_with_a_bad_name_is_set_aside_and_an_earlier_one_reads) {
  StateFolder state;
  const std::string earlier =
      R"({"version":1,"sites":[{"site":"old.test","strategy":"oob","lastSuccess":1766300000000,"blocked":0}]})";
  std::ofstream(state.file()) << earlier << "\n";
  {
    EngineProcess engine(state.engine_wrapper());
    const auto sites = sites_of(engine);
    ASSERT_EQ(sites.size(), 1u) << sites;
    EXPECT_EQ(sites[0], (nlohmann::json{{"site", "old.test"},
                                        {"strategy", "oob"},
                                        {"lastSuccess", 1766300000000},
                                        {"blocked", 0},
                                        {"answerMs", nullptr},
                                        {"pin", nullptr}}));
  }
  EXPECT_EQ(state.set_aside(), 0u);

  const std::string bad = R"({"version":1,"sites":[{"site":"old.test","strategy":"oob","lastSuccess":1,"blocked":0},)"
                          R"({"site":"a b","strategy":"oob","lastSuccess":2,"blocked":0}]})";
  std::ofstream(state.file()) << bad;
  AnsweringServer server;
  EngineProcess engine(state.engine_wrapper());
  EXPECT_EQ(sites_of(engine), nlohmann::json::array());
  EXPECT_EQ(state.set_aside(), 1u);
  const auto proxy = port_of(engine.start(loopback_config("auto", 0)));
  ASSERT_TRUE(reached(proxy, server.port(), client_hello("new.test").bytes));
  engine.call("bypass_stop");
  auto on_disk = halvane::sites::decode_sites(state.text());
  ASSERT_TRUE(on_disk) << on_disk.error_text();
  ASSERT_EQ(on_disk->size(), 1u);
  EXPECT_EQ(on_disk->front().name, "new.test");
}

// Answers each connection's first bytes after `delay`, then reads to the end;
// counts the connections it accepted.
class LateServer {
 public:
  explicit LateServer(std::chrono::milliseconds delay) : delay_(delay) {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    loop_.start(listener_, [this](Fd& conn) {
      ++connections_;
      std::uint8_t buf[65536];
      if (::recv(conn.get(), buf, sizeof buf, 0) <= 0) return;
      std::this_thread::sleep_for(delay_);
      send_all(conn, AnsweringServer::answer());
      drain(conn);
    });
  }
  std::uint16_t port() const { return port_; }
  unsigned connections() const { return connections_; }

 private:
  std::chrono::milliseconds delay_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<unsigned> connections_{0};
  AcceptLoop loop_;
};

// A server slower than a usual try but within the last one's wait: found once,
// then reached with one connection each time, with the same strategy, after
// a restart too. The first tries give up their places after a usual try's
// wait, to the strategies still to start; one of the last left to wait long
// enough (a decoy form, as the order stands) answers, and wins.
TEST(site_memory, auto_learns_a_server_that_answers_late) {
  StateFolder state;
  constexpr auto late = 1700ms;  // beyond a usual try's 1500 ms
  LateServer server(late);
  const auto hello = client_hello("late.test").bytes;
  {
    EngineProcess engine(state.engine_wrapper());
    const auto proxy = port_of(engine.start(loopback_config("auto", 0)));
    ASSERT_TRUE(reached(proxy, server.port(), hello));
    EXPECT_EQ(server.connections(), 8u);
    EXPECT_EQ(engine.stats()["retries"], 7);
    auto sites = sites_of(engine);
    ASSERT_EQ(sites.size(), 1u) << sites;
    const std::string learnt = sites[0]["strategy"];
    EXPECT_TRUE(learnt.starts_with("decoy")) << learnt;
    ASSERT_TRUE(sites[0]["answerMs"].is_number_unsigned()) << sites;
    EXPECT_GE(sites[0]["answerMs"].get<unsigned>(), late.count());

    for (unsigned i = 1; i <= 2; ++i) {
      ASSERT_TRUE(reached(proxy, server.port(), hello)) << i;
      EXPECT_EQ(server.connections(), 8u + i);
      EXPECT_EQ(engine.stats()["retries"], 7);
      sites = sites_of(engine);
      EXPECT_EQ(sites[0]["strategy"], learnt) << i;  // no flip to another strategy
      EXPECT_GE(sites[0]["answerMs"].get<unsigned>(), late.count()) << i;
    }
  }
  auto on_disk = halvane::sites::decode_sites(state.text());
  ASSERT_TRUE(on_disk) << on_disk.error_text();
  ASSERT_EQ(on_disk->size(), 1u);
  EXPECT_GE(on_disk->front().answerMs.value_or(0), late.count());

  EngineProcess engine(state.engine_wrapper());
  const auto proxy = port_of(engine.start(loopback_config("auto", 0)));
  ASSERT_TRUE(reached(proxy, server.port(), hello));
  EXPECT_EQ(server.connections(), 11u);
  EXPECT_EQ(engine.stats()["retries"], 0);
}

// Two engines of one user: each keeps what the other learnt, and what one
// forgot stays forgotten.
TEST(site_memory, two_engines_of_one_user_share_the_file) {
  StateFolder state;
  AnsweringServer server;
  EngineProcess first(state.engine_wrapper()), second(state.engine_wrapper());
  const auto one = port_of(first.start(loopback_config("auto", 0)));
  const auto two = port_of(second.start(loopback_config("auto", 0)));
  ASSERT_TRUE(reached(one, server.port(), client_hello("first.test").bytes));
  ASSERT_TRUE(reached(one, server.port(), client_hello("both.test").bytes));
  ASSERT_TRUE(reached(two, server.port(), client_hello("second.test").bytes));
  first.call("bypass_stop");
  EXPECT_EQ(first.call("bypass_forget_site", {{"site", "both.test"}}), (nlohmann::json{{"ok", nullptr}}));
  second.call("bypass_stop");
  auto on_disk = halvane::sites::decode_sites(state.text());
  ASSERT_TRUE(on_disk) << on_disk.error_text();
  std::set<std::string> names;
  for (const auto& s : *on_disk) names.insert(s.name);
  EXPECT_EQ(names, (std::set<std::string>{"first.test", "second.test"}));
}

// Site memory writes seen from outside: renames onto the file.
class FileWrites {
 public:
  explicit FileWrites(const fs::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
  }
  ~FileWrites() { ::close(fd_); }
  unsigned count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return count_;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  unsigned count_ = 0;
};

// Whatever the engine queued for its file before this returns has run.
void settle(halvane::Runtime& rt) {
  std::promise<void> done;
  boost::asio::post(rt.local(), [&] { done.set_value(); });
  done.get_future().wait();
}

// An engine in this process with strategy "auto", writing its site memory to
// `file` as `timing` says.
struct InProcessEngine {
  InProcessEngine(const fs::path& file, halvane::sites::SaveTiming timing)
      : runtime(2, 1), bypass(runtime, halvane::dns::doh_resolver, file, std::move(timing)) {
    halvane::bypass::BypassConfig config;
    config.port = 0;
    config.strategy = halvane::hello::SplitStrategy::automatic;
    config.splitDelayMs = 0;
    config.doh = false;
    config.systemProxy = false;
    auto address = run_sync(runtime.executor(), bypass.start(config));
    if (address) port = address->port();
  }
  halvane::Runtime runtime;
  halvane::bypass::Bypass bypass;
  std::uint16_t port = 0;
};

// A clock the test moves: learning many sites writes the file once per
// interval, using them again not at all; a stop and a forget write at once.
TEST(site_memory_in_process, writes_at_most_once_per_interval_while_running) {
  StateFolder state;
  FileWrites writes(state.file());
  std::atomic<std::int64_t> clock_ms{3'600'000};
  InProcessEngine engine(
      state.file(),
      {30s, [&] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clock_ms.load()); }});
  ASSERT_NE(engine.port, 0);
  auto& runtime = engine.runtime;
  auto& bypass = engine.bypass;
  const auto proxy = engine.port;
  AnsweringServer server;
  auto visit = [&](const std::string& name) { return reached(proxy, server.port(), client_hello(name).bytes); };

  ASSERT_TRUE(visit("s0.test"));
  ASSERT_TRUE(eventually([&] { return writes.count() == 1; }));  // the first change: at once
  for (int round = 0; round < 3; ++round) {
    clock_ms += 5000;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(visit("s" + std::to_string(i) + ".test"));
  }
  settle(runtime);
  EXPECT_EQ(writes.count(), 1u);  // 15 s on: nine new sites and twenty successes wait

  clock_ms += 16000;  // past the interval: the next change writes
  ASSERT_TRUE(visit("s10.test"));
  ASSERT_TRUE(eventually([&] { return writes.count() == 2; }));
  EXPECT_EQ(halvane::sites::decode_sites(state.text())->size(), 11u);

  // Sites used again, and nothing else: no write while running, however late.
  clock_ms += 60000;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(visit("s" + std::to_string(i) + ".test"));
  settle(runtime);
  EXPECT_EQ(writes.count(), 2u);
  run_sync(runtime.executor(), bypass.stop());
  EXPECT_EQ(writes.count(), 3u);  // on disk when the stop returns, the new times too
  const auto on_disk = halvane::sites::decode_sites(state.text());
  ASSERT_TRUE(on_disk) << on_disk.error_text();
  EXPECT_EQ(*on_disk, bypass.sites());
  run_sync(runtime.executor(), bypass.stop());
  EXPECT_EQ(writes.count(), 3u);  // nothing changed since

  run_sync(runtime.executor(), bypass.forget_site("S1.test"));
  EXPECT_EQ(writes.count(), 4u);
  EXPECT_EQ(halvane::sites::decode_sites(state.text())->size(), 10u);
}

// With the real clock: a change within the interval is written once it is
// over, with no later change to bring it.
TEST(site_memory_in_process, a_lone_change_is_written_when_the_interval_is_over) {
  StateFolder state;
  FileWrites writes(state.file());
  InProcessEngine engine(state.file(), {300ms, {}});
  ASSERT_NE(engine.port, 0);
  AnsweringServer server;
  ASSERT_TRUE(reached(engine.port, server.port(), client_hello("one.test").bytes));
  ASSERT_TRUE(eventually([&] { return writes.count() == 1; }));
  ASSERT_TRUE(reached(engine.port, server.port(), client_hello("two.test").bytes));
  EXPECT_TRUE(eventually([&] {
    auto on_disk = halvane::sites::decode_sites(state.text());
    return on_disk && on_disk->size() == 2;
  }));
  EXPECT_EQ(writes.count(), 2u);
}

}  // namespace
