// `halvane run` end to end, as an ordinary user: curl with no proxy
// variables and a statically linked client reach a server past an inspector
// that blocks them when they run directly, through the engine, which counts
// them; a name only the engine can resolve; the engine stopped mid-run fails
// closed. The test runs in a network namespace of its own, whose loopback
// also carries the test host 10.77.0.10; the engine reads a hosts file of its
// own, so only it knows the test names.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

#include "as_user.hpp"
#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/inspector.hpp"
#include "support/servers.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string halvane_bin = HALVANE_BIN;
const std::string static_client = HALVANE_STATIC_CLIENT;
constexpr const char* test_host = "10.77.0.10";
constexpr const char* blocked_name = "blocked.test";
bool own_netns = false;  // set by main

std::pair<Fd, std::uint16_t> listen_on_test_host() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, test_host, &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 128) != 0) return {};
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return {std::move(fd), ntohs(a.sin_port)};
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// `openssl s_server -www` for the test name: a real TLS server that answers a GET.
class TlsServer {
 public:
  explicit TlsServer(const fs::path& folder, const halvane::testing::TestPki& pki) {
    write(folder / "cert.pem", pki.cert_pem);
    write(folder / "key.pem", pki.key_pem);
    auto [probe, port] = listen_loopback();
    probe.reset();
    port_ = port;
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string cert = (folder / "cert.pem").string(), key = (folder / "key.pem").string();
    const char* argv[] = {"openssl", "s_server",   "-quiet", "-www",      "-accept", accept.c_str(),
                          "-cert",   cert.c_str(), "-key",   key.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() {
    return eventually([&] { return static_cast<bool>(connect_loopback(port_, 100ms)); });
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class ThroughEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!own_netns || !can_become_nobody()) GTEST_SKIP() << "needs root for a network namespace and an ordinary user";
    proxy = port_of(engine.start(loopback_config("sni-middle")));
    ASSERT_NE(proxy, 0);
    ASSERT_TRUE(tls.ready());
  }

  std::vector<std::string> covered(std::vector<std::string> args) const {
    args.insert(args.begin(), {halvane_bin, "run", "--proxy", "127.0.0.1:" + std::to_string(proxy), "--"});
    return args;
  }
  std::vector<std::string> env() const {
    return {"HOME=" + folder.path().string(), "XDG_RUNTIME_DIR=" + runtime.string()};
  }
  std::vector<std::string> curl(const std::string& name, std::uint16_t port, bool resolve_here = false) const {
    std::vector<std::string> args{
        "curl",      "-sS", "--max-time",     "20", "--cacert", (folder.path() / "ca.pem").string(), "-o",
        "/dev/null", "-w",  "%{http_code}\\n"};
    if (resolve_here) args.insert(args.end(), {"--resolve", name + ":" + std::to_string(port) + ":" + test_host});
    args.push_back("https://" + name + ":" + std::to_string(port) + "/");
    return args;
  }

  UserFolder folder;
  fs::path runtime = folder.make("runtime");
  // Before the engine that reads it.
  fs::path hosts = [this] {
    const auto file = folder.path() / "hosts";
    write(file, std::string("127.0.0.1 localhost\n") + test_host + " " + blocked_name + "\n");
    return file;
  }();
  halvane::testing::TestPki pki = [this] {
    auto p = halvane::testing::TestPki::make(blocked_name);
    write(folder.path() / "ca.pem", p.ca_pem);
    return p;
  }();
  TlsServer tls{folder.path(), pki};
  EngineProcess engine{{"unshare", "-m", "sh", "-c", "mount --bind " + hosts.string() + " /etc/hosts && exec \"$0\""}};
  std::uint16_t proxy = 0;
};

TEST_F(ThroughEngine, curl_and_a_static_client_get_past_the_inspector_only_through_the_engine) {
  auto [tls_listener, tls_port] = listen_on_test_host();
  ASSERT_TRUE(tls_listener);
  InspectingWire tls_wire(Inspection::per_packet, tls.port(), blocked_name, std::move(tls_listener));
  AnsweringServer answering;
  auto [raw_listener, raw_port] = listen_on_test_host();
  InspectingWire raw_wire(Inspection::per_packet, answering.port(), blocked_name, std::move(raw_listener));
  const fs::path hello = folder.path() / "hello";
  const auto bytes = client_hello(blocked_name).bytes;
  write(hello, std::string(bytes.begin(), bytes.end()));
  const std::vector<std::string> raw{static_client, test_host, std::to_string(raw_port), hello.string()};

  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      // Directly: the name is unknown here, and by address the inspector resets them.
      {"curl directly", curl(blocked_name, tls_port), "000\n"},
      {"curl directly by address", curl(blocked_name, tls_port, true), "000\n"},
      {"static client directly", raw, "reset\n"},
      // Covered: the engine resolves the name and cuts the ClientHello.
      {"curl covered", covered(curl(blocked_name, tls_port)), "200\n"},
      {"static client covered", covered(raw), "answer: server speaks\n"},
  };
  for (const auto& c : cases) {
    UserRun run(c.words, env());
    const auto o = run.finish();
    EXPECT_EQ(o.out, c.out) << c.name << ": " << o.err;
    EXPECT_EQ(o.status != 0, c.out == "000\n" || c.out == "reset\n") << c.name << " status " << o.status;
  }
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; })) << engine.stats();
  const auto stats = engine.stats();
  EXPECT_EQ(stats["connections"], 2) << stats;
  EXPECT_EQ(stats["split"], 2) << stats;
  // What the inspectors saw: the direct tries blocked, the covered ones let through.
  EXPECT_EQ(tls_wire.verdicts().size(), 2u);
  EXPECT_EQ(raw_wire.verdicts().size(), 2u);
  for (const auto* wire : {&tls_wire, &raw_wire}) {
    const auto v = wire->verdicts();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0].dropped);
    EXPECT_FALSE(v[1].dropped);
  }
}

// The engine stops while a covered program runs: its next connection fails
// at once (no timeout) and nothing goes out past the engine.
TEST_F(ThroughEngine, the_engine_stopped_mid_run_fails_closed) {
  auto [listener, port] = listen_on_test_host();
  InspectingWire wire(Inspection::per_packet, tls.port(), "nothing.blocked", std::move(listener));
  const fs::path go = folder.path() / "go";
  std::string line;
  for (const auto& w : curl(blocked_name, port)) line += "'" + w + "' ";
  UserRun run(covered({"sh", "-c",
                       line + "; echo first $?; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; " + line +
                           "; echo second $?"}),
              env());
  ASSERT_TRUE(run.wait_for_output("first 0\n", 30s));
  ASSERT_EQ(engine.call("bypass_stop"), (nlohmann::json{{"ok", nullptr}}));
  write(go, "");
  const auto o = run.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  const auto second = o.out.find("second ");
  ASSERT_NE(second, std::string::npos) << o.out;
  const int curl_status = std::stoi(o.out.substr(second + 7));
  EXPECT_NE(curl_status, 0) << o.out;
  EXPECT_NE(curl_status, 28) << "timed out instead of failing at once: " << o.err;
  EXPECT_EQ(wire.verdicts().size(), 1u) << "only the first connection reached the server";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: a namespace of its own, loopback up and the test host on it.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0)
    own_netns = std::system(("ip link set lo up && ip addr add " + std::string(test_host) + "/32 dev lo").c_str()) == 0;
  return RUN_ALL_TESTS();
}
