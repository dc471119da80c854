// The launcher run as an ordinary user against real namespaces and a real
// TUN device: what the program sees inside, its exit statuses and signals,
// how long the launcher lives, the list of running covered programs, the
// engine's address inside, and the message where user namespaces are off.
// The first tests' packet side only records what reaches the TUN device; the
// rest run `halvane run` itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "as_user.hpp"
#include "launcher/run_state.hpp"
#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string recording = HALVANE_RECORDING_LAUNCHER;
const std::string halvane_bin = HALVANE_BIN;
const std::string probe = std::string(HALVANE_SOURCE_DIR) + "/tests/launcher/probe.py";

std::vector<std::string> recording_launcher(std::vector<std::string> args) {
  args.insert(args.begin(), recording);
  return args;
}

std::vector<std::string> launcher(std::vector<std::string> args) {
  args.insert(args.begin(), {halvane_bin, "run"});
  return args;
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_become_nobody()) GTEST_SKIP() << "needs root to become an ordinary user";
  }
  std::vector<std::string> env() const {
    return {"HOME=" + folder.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
            "HALVANE_TEST_PACKETS=" + packets.string()};
  }
  UserFolder folder;
  fs::path runtime = folder.make("runtime");
  fs::path packets = folder.path() / "packets";
};

TEST_F(Launcher, the_program_sees_only_its_loopback_and_the_tun_device) {
  { std::ofstream(packets) << ""; }
  ::chown(packets.c_str(), nobody, nobody);
  auto [host_listener, host_port] = listen_loopback();
  UserRun run(recording_launcher({"/usr/bin/python3", probe, "network", std::to_string(host_port)}), env());
  const auto o = run.finish();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("uid: 65534 65534\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("capabilities: 0000000000000000\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("links: hv0,lo\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("nameservers: 198.18.0.2\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("own loopback: reached\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("host loopback: Connection refused\n"), std::string::npos) << o.out;
  const auto seen = read(packets);
  EXPECT_NE(seen.find("udp 203.0.113.7:4242\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("udp [2001:db8::7]:4242\n"), std::string::npos) << seen;
  // The host's own resolver configuration is as it was.
  EXPECT_EQ(read("/etc/resolv.conf").find("198.18.0.2"), std::string::npos);
}

TEST_F(Launcher, names_are_asked_of_the_inside_resolver) {
  // No answer comes from the recording side: the lookup fails, once its query was sent.
  UserRun run(recording_launcher({"getent", "hosts", "only-the-engine.test"}), env());
  ASSERT_TRUE(eventually([&] { return read(packets).find("udp 198.18.0.2:53\n") != std::string::npos; }, 20s))
      << read(packets);
  ::kill(run.pid(), SIGTERM);
  run.finish();
}

TEST_F(Launcher, exit_statuses) {
  const fs::path not_executable = folder.path() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 9"}, 9, ""},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      {{"no-such-program-here"}, 127, "halvane: no-such-program-here: command not found\n"},
      {{"/nonexistent/program"}, 127, "command not found"},
      {{not_executable.string()}, 126, "Permission denied"},
      {{"--proxy", "localhost:18080", "true"}, 125, "halvane: bad --proxy `localhost:18080`"},
      {{}, 125, "halvane: no command given"},
  };
  for (const auto& c : cases) {
    UserRun run(launcher(c.args), env());
    const auto o = run.finish();
    EXPECT_EQ(o.status, c.status) << c.args.size() << " " << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    // The launcher's own failure is one line.
    if (c.status == 125) {
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
  }
}

// A signal sent to the launcher reaches the program, whose own answer decides the status.
TEST_F(Launcher, signals_reach_the_program) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    const std::string name = signo == SIGTERM ? "TERM" : signo == SIGINT ? "INT" : signo == SIGHUP ? "HUP" : "QUIT";
    UserRun run(
        launcher({"sh", "-c",
                  "trap 'echo got " + name + "; exit 7' " + name + "; echo ready; while :; do sleep 0.05; done"}),
        env());
    ASSERT_TRUE(run.wait_for_output("ready\n")) << name;
    ::kill(run.pid(), signo);
    const auto o = run.finish();
    EXPECT_EQ(o.status, 7) << name << " " << o.err;
    EXPECT_NE(o.out.find("got " + name), std::string::npos) << o.out;
  }
  // A program that does not catch it ends by it.
  UserRun run(launcher({"sh", "-c", "echo ready; exec sleep 30"}), env());
  ASSERT_TRUE(run.wait_for_output("ready\n"));
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.finish().status, 128 + SIGTERM);
}

// The namespace lasts while anything the program started runs: the launcher
// ends after the background child, with the program's own status.
TEST_F(Launcher, lives_as_long_as_the_programs_children) {
  const fs::path mark = folder.make("out", 0755) / "late";
  UserRun run(launcher({"sh", "-c", "(sleep 1; echo late > " + mark.string() + ") >/dev/null 2>&1 & exit 4"}), env());
  const auto o = run.finish();
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_EQ(read(mark), "late\n");

  // After the program ended, a signal reaches what it left behind.
  // It says ready once the program is gone (reaped by the launcher).
  const std::string child =
      "trap 'echo left got TERM; exit 0' TERM; while kill -0 \\$0 2>/dev/null; do sleep 0.02; done; echo ready; "
      "while :; do sleep 0.05; done";
  UserRun left(launcher({"sh", "-c", "sh -c \"" + child + "\" $$ & exit 5"}), env());
  ASSERT_TRUE(left.wait_for_output("ready\n"));
  ::kill(left.pid(), SIGTERM);
  const auto l = left.finish();
  EXPECT_EQ(l.status, 5) << l.err;
  EXPECT_NE(l.out.find("left got TERM"), std::string::npos) << l.out;
}

TEST_F(Launcher, lists_itself_while_the_program_runs) {
  UserRun run(launcher({"sh", "-c", "echo ready; exec sleep 30"}), env());
  ASSERT_TRUE(run.wait_for_output("ready\n"));
  const fs::path folder = runtime / "halvane" / "run";
  std::vector<halvane::launcher::RunningApp> apps;
  ASSERT_TRUE(eventually([&] { return !(apps = halvane::launcher::running_apps(folder)).empty(); }));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, run.pid());
  // The launcher that stays is the small one, without the window's libraries.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe").filename(), "halvane-run");
  EXPECT_EQ(apps[0].command, (std::vector<std::string>{"sh", "-c", "echo ready; exec sleep 30"}));
  ::kill(run.pid(), SIGTERM);
  run.finish();
  EXPECT_TRUE(halvane::launcher::running_apps(folder).empty());
  EXPECT_TRUE(fs::is_empty(folder));
}

// The engine's address answers inside and leads to the engine; once the
// engine stops, a client there is closed at once instead of waiting.
TEST_F(Launcher, the_engines_address_inside_leads_to_the_engine) {
  EngineProcess engine;
  const auto port = port_of(engine.start(loopback_config()));
  ASSERT_NE(port, 0);
  AnsweringServer server;
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  {
    UserRun run(launcher({"--proxy", proxy, "/usr/bin/python3", probe, "socks", std::to_string(port),
                          std::to_string(server.port()), "hello"}),
                env());
    const auto o = run.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "answer: server speaks\n");
  }
  ASSERT_TRUE(eventually([&] { return engine.stats()["connections"] == 1; })) << engine.stats();
  ASSERT_TRUE(eventually([&] { return server.received() == std::vector<Bytes>{bytes("hello")}; }));

  // Without --proxy: the port of the app's saved settings.
  const auto config = folder.make("config");
  fs::create_directories(config / "halvane");
  std::ofstream(config / "halvane" / "settings.json") << R"({"bypass":{"port":)" << port << "}}";
  {
    auto with_settings = env();
    with_settings.push_back("XDG_CONFIG_HOME=" + config.string());
    UserRun run(
        launcher({"/usr/bin/python3", probe, "socks", std::to_string(port), std::to_string(server.port()), "saved"}),
        with_settings);
    const auto o = run.finish();
    EXPECT_EQ(o.out, "answer: server speaks\n") << o.err;
  }
  ASSERT_TRUE(eventually([&] { return engine.stats()["connections"] == 2; })) << engine.stats();

  ASSERT_EQ(engine.call("bypass_stop"), (nlohmann::json{{"ok", nullptr}}));
  UserRun run(launcher({"--proxy", proxy, "/usr/bin/python3", probe, "socks", std::to_string(port),
                        std::to_string(server.port()), "hello"}),
              env());
  const auto o = run.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "failed: closed\n");
}

// Where the system allows no user namespace, the launcher says which setting
// refuses it. The test's own user namespace is given a limit of 0.
TEST_F(Launcher, names_the_setting_when_user_namespaces_are_off) {
  const std::string script = "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$@\"";
  UserRun run({"unshare", "-U", "--map-root-user", "sh", "-c", script, "sh", halvane_bin, "run", "true"}, env());
  const auto o = run.finish();
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.err,
            "halvane: cannot make a user namespace: user namespaces are switched off (user.max_user_namespaces = 0); "
            "allow them with `sudo sysctl -w user.max_user_namespaces=15000` and keep that in a file under "
            "/etc/sysctl.d/\n");
}

}  // namespace
