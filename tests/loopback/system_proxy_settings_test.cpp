// Reading, applying and restoring the desktop proxy with the real gsettings tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bypass/system_proxy/gnome.hpp"
#include "bypass/system_proxy/gvariant_text.hpp"
#include "bypass/system_proxy/kde.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"
#include "bypass/system_proxy/settings.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/gsettings_env.hpp"

using namespace halvane::system_proxy;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so dbus-monitor
// inherits the test's environment.
extern char** environ;

namespace {

class Settings : public halvane::testing::GsettingsEnv {};

// The schemes fragment carries its own key but no outer braces, so the prefix ends in a comma and
// the closing brace is added here.
const std::string none_saved =
    R"({"mode":"none","socks_host":"","socks_port":0,)" + std::string(halvane::testing::schemes_saved) + "}";
// The schema's defaults, as a fresh desktop holds them.
const std::array<SchemeProxy, 3> default_schemes = {{{"", 8080}, {"", 0}, {"", 0}}};
// Order matters in these lists, because they are compared with the call log as whole sequences.
const Strings scheme_gets = {"get org.gnome.system.proxy.http host",  "get org.gnome.system.proxy.http port",
                             "get org.gnome.system.proxy.https host", "get org.gnome.system.proxy.https port",
                             "get org.gnome.system.proxy.ftp host",   "get org.gnome.system.proxy.ftp port"};
// The mode comes last, so the desktop switches to manual after the address is in place and the
// other schemes are cleared. Index 1 is the socks port, which a later test replaces for another
// port number.
const Strings engine_sets = {
    "set org.gnome.system.proxy.socks host 127.0.0.1", "set org.gnome.system.proxy.socks port 18080",
    "set org.gnome.system.proxy.http host ''",         "set org.gnome.system.proxy.http port 0",
    "set org.gnome.system.proxy.https host ''",        "set org.gnome.system.proxy.https port 0",
    "set org.gnome.system.proxy.ftp host ''",          "set org.gnome.system.proxy.ftp port 0",
    "set org.gnome.system.proxy mode manual"};

Strings joined(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Settings, apply_saves_then_points_the_desktop_at_the_port) {
  auto saved = apply(18080);
  ASSERT_TRUE(saved) << saved;
  EXPECT_EQ(*saved, (SavedProxy{"none", "", 0, default_schemes}));
  EXPECT_EQ(slurp(state_path()), none_saved);
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' 18080");
  // Three reads, six scheme reads, then nine writes: the user's values are all read before the
  // first one is changed.
  EXPECT_EQ(calls(), joined({{"get org.gnome.system.proxy mode", "get org.gnome.system.proxy.socks host",
                              "get org.gnome.system.proxy.socks port"},
                             scheme_gets,
                             engine_sets}));
}

TEST_F(Settings, restore_puts_the_user_settings_back_and_deletes_the_file) {
  real_set("org.gnome.system.proxy", "mode", "auto");
  real_set("org.gnome.system.proxy.socks", "host", "socks.example");
  real_set("org.gnome.system.proxy.socks", "port", "1080");
  auto saved = apply(1);
  ASSERT_TRUE(saved) << saved;
  EXPECT_EQ(*saved, (SavedProxy{"auto", "socks.example", 1080, default_schemes}));
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' 1");
  clear_calls();

  auto r = restore(*saved);
  EXPECT_TRUE(r) << r;
  EXPECT_EQ(desktop(), "'auto' 'socks.example' 1080");
  EXPECT_FALSE(fs::exists(state_path()));
  // The first three entries of restore_calls carry the fixture's usual mode, host and port, so
  // they are swapped for this test's values. The entries after them restore the schemes, which are
  // the same here.
  EXPECT_EQ(calls(),
            joined({{"set org.gnome.system.proxy mode auto", "set org.gnome.system.proxy.socks host socks.example",
                     "set org.gnome.system.proxy.socks port 1080"},
                    Strings(restore_calls.begin() + 3, restore_calls.end())}));
}

// Apply is all or nothing: without a durable saved copy nothing is written,
// and a write that fails puts back at once whatever came before it. The file
// is deleted only once every key is back.
TEST_F(Settings, a_failed_apply_leaves_the_user_settings_in_force) {
  // When putting back fails too, both errors are joined: the write that failed first, this
  // separator, then the first error met on the way back.
  const std::string put_back = "; " + std::string(put_back_failed_text) + ": ";
  struct Case {
    const char* name;
    const char* fail_key;   // every call on this key refused
    const char* fail_call;  // only this exact call refused
    bool broken;            // every set refused
    bool state_blocked;     // the state directory cannot be made
    std::string want_error;
    bool want_put_back;  // the saved keys were written back
    bool want_file;
  };
  // fail_key also hits the restore's write of the same key, while fail_call names one exact value
  // and lets the restore through. That is why refusing "mode manual" ends clean but refusing the
  // mode key leaves a file behind.
  const Case cases[] = {
      {"a read fails", "get org.gnome.system.proxy.socks host", "", false, false,
       "gsettings get org.gnome.system.proxy.socks host failed: refused by fixture", false, false},
      {"the save fails", "", "", false, true,
       std::string(save_failed_text) + " to " + (root / "state/halvane").string() + ": Not a directory", false, false},
      {"the port write fails", "", "set org.gnome.system.proxy.socks port 18080", false, false,
       "gsettings set org.gnome.system.proxy.socks port 18080 failed: refused by fixture", true, false},
      {"the mode write fails", "", "set org.gnome.system.proxy mode manual", false, false,
       "gsettings set org.gnome.system.proxy mode manual failed: refused by fixture", true, false},
      {"the mode write fails, also on the way back", "set org.gnome.system.proxy mode", "", false, false,
       "gsettings set org.gnome.system.proxy mode manual failed: refused by fixture" + put_back +
           "gsettings set org.gnome.system.proxy mode auto failed: refused by fixture",
       true, true},
      {"every write fails", "", "", true, false,
       "gsettings set org.gnome.system.proxy.socks host 127.0.0.1 failed: refused by fixture" + put_back +
           "gsettings set org.gnome.system.proxy mode auto failed: refused by fixture",
       true, true},
  };
  for (const auto& c : cases) {
    // The desktop is set up before the refusals are armed, since these writes would otherwise be
    // refused as well.
    set_user_desktop();
    // An earlier case may leave its saved copy here, and apply would keep that copy instead of
    // reading the desktop afresh.
    fs::remove_all(root / "state/halvane");
    // A regular file where the directory belongs makes creating it fail with "Not a directory".
    if (c.state_blocked) std::ofstream(root / "state/halvane") << "not a directory";
    ::setenv("GSETTINGS_FAIL", c.fail_key, 1);
    ::setenv("GSETTINGS_FAIL_CALL", c.fail_call, 1);
    set_flag(broken_flag(), c.broken);
    clear_calls();

    auto r = apply(18080);
    ::unsetenv("GSETTINGS_FAIL");
    ::unsetenv("GSETTINGS_FAIL_CALL");
    set_flag(broken_flag(), false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error_text(), c.want_error) << c.name;
    // This holds even where putting back fails: with the mode key refused the mode never left auto
    // and the other keys are written back, and with every set refused nothing moved at all.
    EXPECT_EQ(desktop(), user_desktop) << c.name;
    // A missing file reads as nullopt, so one comparison covers both the content and the absence.
    EXPECT_EQ(slurp(state_path()), c.want_file ? std::optional(user_saved) : std::nullopt) << c.name;
    const auto made = calls();
    const auto sets = std::count_if(made.begin(), made.end(), [](const auto& l) { return l.starts_with("set "); });
    if (c.want_put_back) {
      ASSERT_GE(made.size(), restore_calls.size()) << c.name;
      // Just the tail is compared, because the reads and the writes up to the failure come first.
      // When the port write fails, for example, the log is nine reads, two sets, then the whole
      // restore list.
      EXPECT_EQ(Strings(made.end() - static_cast<long>(restore_calls.size()), made.end()), restore_calls) << c.name;
    } else {
      // A read or save that fails must stop apply before its first write, so there is nothing to
      // put back.
      EXPECT_EQ(sets, 0) << c.name;
    }
  }
}

TEST_F(Settings, restore_tries_every_key_and_keeps_the_file_unless_all_succeed) {
  real_set("org.gnome.system.proxy", "mode", "auto");
  ASSERT_TRUE(save_state({"manual", "h", 9}));
  ::setenv("GSETTINGS_FAIL", "set org.gnome.system.proxy mode", 1);
  auto r = restore({"manual", "h", 9});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "gsettings set org.gnome.system.proxy mode manual failed: refused by fixture");
  // The mode stays auto because its write was refused, while host and port show that the later
  // keys were still written.
  EXPECT_EQ(desktop(), "'auto' 'h' 9");
  EXPECT_EQ(slurp(state_path()), R"({"mode":"manual","socks_host":"h","socks_port":9})");

  // The real tool refuses a negative port; the keys before it are still written.
  ::unsetenv("GSETTINGS_FAIL");
  clear_calls();
  // The argument supplies the values, not the file, which still holds h and 9. The mode and h2 go
  // through, -1 is refused, and so the port remains 9 from the restore before.
  r = restore({"manual", "h2", -1});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error_text(),
      "gsettings set org.gnome.system.proxy.socks port -1 failed: The provided value is outside of the valid range");
  EXPECT_EQ(calls(), (Strings{"set org.gnome.system.proxy mode manual", "set org.gnome.system.proxy.socks host h2",
                              "set org.gnome.system.proxy.socks port -1"}));
  EXPECT_EQ(desktop(), "'manual' 'h2' 9");
  EXPECT_TRUE(fs::exists(state_path()));

  // A later restore that succeeds in full is what finally deletes the file.
  r = restore({"manual", "h", 9});
  EXPECT_TRUE(r) << r;
  EXPECT_FALSE(fs::exists(state_path()));
}

// While a saved copy exists it is the user's, whatever the desktop holds: a
// later apply must not save the engine's own address over it.
TEST_F(Settings, apply_keeps_a_saved_copy_that_is_already_there) {
  // This copy has no schemes, like one in the older form, and differs from the desktop set below,
  // so the checks can tell which of the two was used.
  ASSERT_TRUE(save_state({"auto", "corp-proxy.lan", 3128}));
  real_set("org.gnome.system.proxy", "mode", "manual");
  real_set("org.gnome.system.proxy.socks", "host", "127.0.0.1");
  real_set("org.gnome.system.proxy.socks", "port", "18080");
  auto saved = apply(18081);
  ASSERT_TRUE(saved) << saved;
  // A copy from before the schemes were saved gains them, read while still untouched.
  EXPECT_EQ(*saved, (SavedProxy{"auto", "corp-proxy.lan", 3128, default_schemes}));
  EXPECT_EQ(slurp(state_path()), R"({"mode":"auto","socks_host":"corp-proxy.lan","socks_port":3128,)" +
                                     std::string(halvane::testing::schemes_saved) + "}");
  EXPECT_EQ(desktop(), "'manual' '127.0.0.1' 18081");
  auto sets = engine_sets;
  sets[1] = "set org.gnome.system.proxy.socks port 18081";
  // The mode and socks reads are missing from the log because the saved copy already answers them;
  // just the schemes are read.
  EXPECT_EQ(calls(), joined({scheme_gets, sets}));
}

// A host comes back exactly however the tool prints it, and the state file
// holds the real string.
TEST_F(Settings, hosts_survive_apply_and_restore_exactly) {
  // The tool prints strings as GVariant text, which escapes some characters and changes the quote
  // mark when the string contains an apostrophe. The samples cover both quote marks, backslashes,
  // line breaks, multi-byte UTF-8 and the empty host.
  const std::string hosts[] = {"corp-proxy.lan",
                               "a\\b\tc",
                               "it's",
                               "say \"hi\"",
                               "both ' and \"",
                               "line\nbreak",
                               "h\xC3\xA9\xE2\x82\xAC.example",
                               "",
                               "\x01ctl\x7f"};
  for (const auto& host : hosts) {
    // A leftover copy would win over the desktop, and apply would return the previous host.
    fs::remove(state_path());
    // The host is quoted as GVariant text, so the tool parses it as a string whatever characters
    // it holds.
    auto set = gsettings_set("org.gnome.system.proxy.socks", "host", gvariant_text(host));
    ASSERT_TRUE(set) << set;
    // The raw printed form is kept for the last check of the round, which compares the tool's own
    // output before and after, without relying on the decoder under test.
    const auto printed = real_get("org.gnome.system.proxy.socks", "host");
    auto got = gsettings_get("org.gnome.system.proxy.socks", "host");
    ASSERT_TRUE(got) << got;
    EXPECT_EQ(*got, host) << printed;

    auto saved = apply(18080);
    ASSERT_TRUE(saved) << saved;
    EXPECT_EQ(saved->socks_host, host) << printed;
    auto file = load_state();
    ASSERT_TRUE(file) << printed;
    EXPECT_EQ(file->socks_host, host) << printed;
    auto r = restore(*saved);
    EXPECT_TRUE(r) << r;
    EXPECT_EQ(real_get("org.gnome.system.proxy.socks", "host"), printed);
  }
}

TEST_F(Settings, without_the_tool) {
  fs::create_directories(root / "empty");
  use_path((root / "empty").string());
  EXPECT_FALSE(supported());
  // Apply reports the missing tool in words meant for the user and leaves no file behind.
  auto a = apply(18080);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error_text(), "gsettings was not found — set the proxy manually.");
  EXPECT_FALSE(fs::exists(state_path()));

  ASSERT_TRUE(save_state({"none", "", 0}));
  auto r = restore({"none", "", 0});
  ASSERT_FALSE(r);
  // There is no "failed" in this text because the tool never ran: the system's error from starting
  // it is reported instead. The file stays, as nothing was put back.
  EXPECT_EQ(r.error_text(), "gsettings set org.gnome.system.proxy mode: No such file or directory");
  EXPECT_TRUE(fs::exists(state_path()));
}

TEST_F(Settings, supported_wants_a_regular_file_on_the_path) {
  fs::create_directories(root / "a/gsettings");  // a directory of that name
  fs::create_directories(root / "b");
  // The execute bit is not looked at: this file alone makes the "a:b" case true, once the
  // directory of the same name in a has been passed over.
  std::ofstream(root / "b/gsettings") << "not executable";
  fs::create_directories(root / "c");
  // Links are followed, so a link to a regular file counts as one.
  fs::create_symlink("/usr/bin/gsettings", root / "c/gsettings");
  // An unset PATH and an empty one are separate cases. "::" puts two empty entries ahead of c, and
  // the search has to go on past them.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {(root / "a").string(), false},
      {(root / "a").string() + ":" + (root / "b").string(), true},
      {"::" + (root / "c").string(), true},
      {"", false},
  };
  for (const auto& [path, want] : cases) {
    // Both arms of the conditional need the same type, so the result of unsetenv is cast to void.
    path ? use_path(*path) : (void)::unsetenv("PATH");
    EXPECT_EQ(supported(), want) << path.value_or("(unset)");
  }
}

TEST_F(Settings, read_current_takes_the_printed_values) {
  // The key is the third argument, after get and the schema. printf %b expands backslash escapes,
  // which lets the cases below feed in newlines and raw bytes.
  write_script(root / "bin/gsettings", R"sh(#!/bin/sh
case "$3" in mode) printf "%b" "$MODE_OUT";; host) printf "%b" "$HOST_OUT";; port) printf "%b" "$PORT_OUT";; esac
)sh");
  struct Case {
    const char *mode, *host, *port;
    SavedProxy want;
  };
  // Quotes are optional and blanks inside them are kept. A port that is not a plain number, such
  // as "uint32 1080" or nothing, becomes 0, while -1 passes through. Octal 377 is the byte FF,
  // invalid in UTF-8, and becomes the replacement character EF BF BD; 303 251 is the valid pair C3
  // A9.
  const Case cases[] = {
      {"'manual'\\n", "'h.example'\\n", "1080\\n", {"manual", "h.example", 1080}},
      {"'none'", "''", "uint32 1080", {"none", "", 0}},
      {"auto", "' spaced '", "", {"auto", " spaced ", 0}},
      {"'\\0377x'", "'\\0303\\0251'", "-1", {"\xEF\xBF\xBDx", "\xC3\xA9", -1}},
  };
  for (const auto& c : cases) {
    ::setenv("MODE_OUT", c.mode, 1);
    ::setenv("HOST_OUT", c.host, 1);
    ::setenv("PORT_OUT", c.port, 1);
    auto r = read_current();
    ASSERT_TRUE(r) << r;
    EXPECT_EQ(*r, c.want) << c.mode << " " << c.host << " " << c.port;
  }
}

TEST_F(Settings, tool_runs_are_judged_by_their_exit_status) {
  // The blanks around the error text are there to be trimmed, and "out" is printed in the failing
  // runs too, where it must not be taken for a value.
  write_script(root / "bin/gsettings", R"sh(#!/bin/sh
echo "out" ; printf '  %s  \n' "$CHILD_ERR" >&2
case "$CHILD_END" in kill) kill -9 $$;; *) exit "$CHILD_END";; esac
)sh");
  ::setenv("CHILD_ERR", "it broke", 1);
  // Death by a signal is reported just like a non-zero exit, with whatever the tool wrote to its
  // error output.
  const std::pair<const char*, std::string> cases[] = {
      {"0", "out"},
      {"3", "error: gsettings get s k failed: it broke"},
      {"kill", "error: gsettings get s k failed: it broke"},
  };
  for (const auto& [end, want] : cases) {
    ::setenv("CHILD_END", end, 1);
    std::ostringstream os;
    // Streaming a result prints its value, or "error: " and the error text, so one string
    // comparison covers success and failure.
    os << gsettings_get("s", "k");
    EXPECT_EQ(os.str(), want) << end;
  }
  // CHILD_END is still "kill" from the last case, so this run fails as well. The message shows the
  // value without quotes, although it was passed as one argument.
  auto set = gsettings_set("s", "k", "v w");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error_text(), "gsettings set s k v w failed: it broke");

  // Found on the path but not runnable: the start itself fails.
  fs::permissions(root / "bin/gsettings", fs::perms::owner_read);
  use_path((root / "bin").string());
  auto get = gsettings_get("s", "k");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error_text(), "gsettings get s k: Permission denied");
}

TEST_F(Settings, arguments_pass_byte_for_byte_without_a_shell) {
  // Brackets mark where an argument begins and ends, so an empty one shows as [] and a split one
  // would show as two.
  write_script(root / "bin/gsettings", R"sh(#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done >> "$GSETTINGS_LOG"
)sh");
  auto r = gsettings_set("org.gnome.system.proxy.socks", "host", "a b'c\"$(touch x) *;");
  ASSERT_TRUE(r) << r;
  r = gsettings_set("org.gnome.system.proxy.socks", "host", "");
  ASSERT_TRUE(r) << r;
  // The log gathers both runs. $(touch x) arrives as plain text, which it would not if a shell had
  // read the command line.
  EXPECT_EQ(
      slurp(log_path()),
      "[set][org.gnome.system.proxy.socks][host][a b'c\"$(touch x) *;][set][org.gnome.system.proxy.socks][host][]");
}

TEST_F(Settings, both_outputs_are_captured_in_full_up_to_64_kib_and_stdin_is_empty) {
  // Interleaved on the two pipes; together exactly at the cap, then one byte over.
  write_script(root / "bin/gsettings", R"sh(#!/bin/sh
[ -z "$(cat)" ] || { echo "stdin was not empty" >&2; exit 9; }
i=0
while [ $i -lt 4 ]; do
  head -c 8192 /dev/zero | tr '\0' o
  head -c 8192 /dev/zero | tr '\0' e >&2
  i=$((i+1))
done
[ -z "$CHILD_MORE" ] || printf x
exit "$CHILD_END"
)sh");
  ::setenv("CHILD_END", "0", 1);
  auto got = gsettings_get("s", "k");
  ASSERT_TRUE(got) << got.error_text().substr(0, 200);
  // Four rounds of 8192 bytes make 32 KiB on each stream, 65536 bytes together. Both pipes have to
  // be drained side by side: a reader that finished one first could leave the tool blocked on the
  // other.
  EXPECT_EQ(*got, std::string(32 * 1024, 'o'));

  ::setenv("CHILD_END", "1", 1);
  auto set = gsettings_set("s", "k", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error_text(), "gsettings set s k v failed: " + std::string(32 * 1024, 'e'));

  ::setenv("CHILD_MORE", "1", 1);
  ::setenv("CHILD_END", "0", 1);
  got = gsettings_get("s", "k");
  // The extra x is byte 65537 of the two streams together. The run is refused although the tool
  // exits with 0, so a cut-off value is never returned.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text(), "gsettings get s k: gsettings printed too much");
}

// A tool that hangs or prints without end is stopped at its deadline or its
// cap, killed with whatever it started, and never holds up more than one run.
TEST_F(Settings, a_hung_or_endless_tool_is_bounded) {
  // "hang" keeps both pipes open. "hang-quietly" closes them at once, so the reader sees the end
  // of the output while the process lives on, and waiting for its exit needs the deadline too. The
  // process number is logged for the check at the end.
  write_script(root / "bin/gsettings", R"sh(#!/bin/sh
printf '%s\n' "$*" >> "$GSETTINGS_LOG"
echo $$ >> "$GSETTINGS_LOG.pids"
case "$CHILD_DOES" in
  hang) sleep 1000 ;;
  hang-quietly) exec >/dev/null 2>&1; sleep 1000 ;;
  print) yes ;;
esac
)sh");
  // Runs one operation, checks that it returned within ten seconds and passes its result on. The
  // limit applies to a whole restore or apply, not to a single tool run.
  const auto bounded = [&](auto op) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = op();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(10));
    return r;
  };

  for (const char* hang : {"hang", "hang-quietly"}) {
    ::setenv("CHILD_DOES", hang, 1);
    auto got = bounded([] { return gsettings_get("org.gnome.system.proxy", "mode"); });
    ASSERT_FALSE(got) << hang;
    EXPECT_EQ(got.error_text(), "gsettings get org.gnome.system.proxy mode: gsettings timed out") << hang;
  }

  // The first run of a restore hangs: the other two are not started, and the
  // file stays for the next try.
  ASSERT_TRUE(save_state({"auto", "corp-proxy.lan", 3128}));
  clear_calls();
  ::setenv("CHILD_DOES", "hang", 1);
  auto r = bounded([] { return restore({"auto", "corp-proxy.lan", 3128}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "gsettings set org.gnome.system.proxy mode: gsettings timed out");
  // A refused key lets the restore go on, but a timeout ends it, so a stuck tool costs one
  // deadline instead of one for each key.
  EXPECT_EQ(calls(), Strings{"set org.gnome.system.proxy mode auto"});
  EXPECT_TRUE(fs::exists(state_path()));

  // The same for apply, which stops at its first hung read.
  fs::remove(state_path());
  clear_calls();
  auto a = bounded([] { return apply(18080); });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error_text(), "gsettings get org.gnome.system.proxy mode: gsettings timed out");
  EXPECT_EQ(calls(), Strings{"get org.gnome.system.proxy mode"});

  ::setenv("CHILD_DOES", "print", 1);
  auto got = bounded([] { return gsettings_get("org.gnome.system.proxy", "mode"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text(), "gsettings get org.gnome.system.proxy mode: gsettings printed too much");

  // Nothing any of them started is left running.
  std::ifstream pids(log_path().string() + ".pids");
  // A negative number addresses the process group, which also takes in the sleep or yes that the
  // script started. Signal 0 sends nothing and just asks whether the group still exists.
  for (int pid; pids >> pid;) {
    // A killed grandchild may linger a moment until init has reaped it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < until) ::usleep(10'000);
    EXPECT_NE(::kill(-pid, 0), 0) << "process group " << pid << " still there";
  }
}

// A tool run never outlives the process that started it, even one killed
// before it could tell its guard about the run: the run would otherwise
// write after the guard had put the user's settings back.
TEST_F(Settings, a_tool_run_ends_with_the_process_that_started_it) {
  write_script(root / "bin/gsettings", R"sh(#!/bin/sh
echo $$ > "$GSETTINGS_LOG.pid"
exec sleep 1000
)sh");
  const auto pid_file = log_path().string() + ".pid";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)gsettings_get("org.gnome.system.proxy", "mode");
    ::_exit(0);
  }
  int tool = 0;
  ASSERT_TRUE(halvane::test::eventually([&] { return (std::ifstream(pid_file) >> tool) && tool > 0; }));
  ::kill(runner, SIGKILL);
  ASSERT_EQ(::waitpid(runner, nullptr, 0), runner);
  // Gone, or a zombie its new parent has yet to reap.
  const auto ended = [tool] {
    std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  EXPECT_TRUE(halvane::test::eventually(ended)) << "the tool run " << tool << " outlived its starter";
  ::kill(tool, SIGKILL);
}

// A private session bus (a real dbus-daemon) and a dbus-monitor logging the
// signals KDE apps reload their settings on.
class PrivateBus {
 public:
  // A failure here does not throw: it leaves an empty address or a process number of -1, which
  // up() reports.
  explicit PrivateBus(const fs::path& log) : log_(log) {
    FILE* p = ::popen("/usr/bin/dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    char line[512];
    // Address and process number both go to descriptor 1, so they arrive as two lines in this
    // order. With --fork the started process exits once the daemon runs in the background, which
    // lets pclose return.
    if (p && std::fgets(line, sizeof line, p)) address_ = line;
    if (p && std::fgets(line, sizeof line, p)) daemon_ = std::atoi(line);
    if (p) ::pclose(p);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The monitor's standard output goes to the log, emptied first, so the count starts from zero.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string filter = "type='signal',interface='org.kde.KIO.Scheduler'";
    std::string addr = address_;
    char* argv[] = {const_cast<char*>("dbus-monitor"), const_cast<char*>("--address"), addr.data(), filter.data(),
                    nullptr};
    // posix_spawn returns an error number instead of setting errno. The process number is
    // unspecified after a failure, so it is set back to -1 to keep the destructor from signalling
    // it.
    if (::posix_spawn(&monitor_, "/usr/bin/dbus-monitor", &fa, nullptr, argv, environ) != 0) monitor_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~PrivateBus() {
    for (pid_t pid : {monitor_, daemon_})
      if (pid > 0) ::kill(pid, SIGTERM);
    // Just the monitor is a child of this process and has to be reaped; the daemon detached itself
    // when it forked.
    if (monitor_ > 0) ::waitpid(monitor_, nullptr, 0);
  }
  bool up() const { return daemon_ > 0 && monitor_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }
  // How many reload signals the monitor has logged.
  int reloads() const {
    // The log is read from the start on each call, so the result is a running total and callers
    // compare it with an earlier count.
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration") !=
           std::string::npos;
    return n;
  }

 private:
  fs::path log_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t monitor_ = -1;
};

// On a KDE session the tools each desktop needs decide what is changed; a
// missing KDE tool changes nothing at all.
TEST_F(Settings, a_kde_session_uses_the_tools_that_are_there) {
  if (!fs::exists("/usr/bin/kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
  halvane::test::ScopedEnv env;
  env.set("XDG_CURRENT_DESKTOP", "ubuntu:KDE");
  fs::create_directories(root / "gnome-only");
  fs::create_symlink(root / "bin/gsettings", root / "gnome-only/gsettings");
  fs::create_directories(root / "kde-only");
  for (const char* tool : {"kwriteconfig5", "kreadconfig5", "dbus-send"})
    fs::create_symlink(fs::path("/usr/bin") / tool, root / "kde-only" / tool);
  const auto kioslaverc = root / "config/kioslaverc";
  std::ofstream(kioslaverc) << "[Proxy Settings]\nProxyType=0\n";

  use_path((root / "gnome-only").string());
  auto missing = apply(18080);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), kde_tools_missing_text);
  EXPECT_EQ(desktop(), "'none' '' 0");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(state_path()));

  // KDE's tools alone: only kioslaverc changes, and the saved copy has no GNOME
  // keys. Running KDE apps are told to reload after each change.
  PrivateBus bus(root / "signals.log");
  ASSERT_TRUE(bus.up());
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The monitor is listening once a signal sent now shows.
  ASSERT_TRUE(halvane::test::eventually([&] {
    std::system(("/usr/bin/dbus-send --address='" + bus.address() +
                 "' --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:")
                    .c_str());
    return bus.reloads() > 0;
  }));
  const int reloads = bus.reloads();
  use_path((root / "kde-only").string());
  auto saved = apply(18080);
  ASSERT_TRUE(saved) << saved;
  EXPECT_EQ(*saved, (SavedProxy{"", "", 0, std::nullopt,
                                KdeEntries{{"ProxyType", "ProxyType=0"},
                                           {"socksProxy", std::nullopt},
                                           {"httpProxy", std::nullopt},
                                           {"httpsProxy", std::nullopt},
                                           {"ftpProxy", std::nullopt}}}));
  EXPECT_EQ(slurp(kioslaverc),
            "[Proxy Settings]\nProxyType=1\nftpProxy=\nhttpProxy=\nhttpsProxy=\nsocksProxy=socks://127.0.0.1 18080\n");
  EXPECT_EQ(desktop(), "'none' '' 0");
  EXPECT_TRUE(halvane::test::eventually([&] { return bus.reloads() == reloads + 1; }, 3s));
  auto r = restore(*saved);
  EXPECT_TRUE(r) << r;
  EXPECT_EQ(slurp(kioslaverc), "[Proxy Settings]\nProxyType=0\n");
  EXPECT_TRUE(halvane::test::eventually([&] { return bus.reloads() == reloads + 2; }, 3s));
  EXPECT_FALSE(fs::exists(state_path()));
}

// A copy left by a KDE session that could not restore: a failed apply in a
// GNOME session puts KDE's entries back as well before the file goes.
TEST_F(Settings, a_failed_apply_puts_back_a_copy_left_by_another_session) {
  if (!fs::exists("/usr/bin/kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
  halvane::test::ScopedEnv env;
  env.unset("XDG_CURRENT_DESKTOP");
  const auto kioslaverc = root / "config/kioslaverc";
  std::ofstream(kioslaverc) << "[Proxy Settings]\nProxyType=1\nsocksProxy=socks://127.0.0.1 18080\n";
  SavedProxy left{"auto", "mine.example", 3128};
  left.kde = KdeEntries{{"ProxyType", "ProxyType=0"}, {"socksProxy", std::nullopt}};
  ASSERT_TRUE(save_state(left));
  ::setenv("GSETTINGS_FAIL_CALL", "set org.gnome.system.proxy mode manual", 1);
  auto r = apply(18081);
  ::unsetenv("GSETTINGS_FAIL_CALL");
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(kioslaverc), "[Proxy Settings]\nProxyType=0\n");
  EXPECT_EQ(desktop(), user_desktop);
  EXPECT_FALSE(fs::exists(state_path()));
}

}  // namespace
