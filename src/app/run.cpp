#include "app/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app.hpp"
#include "app/instance.hpp"
#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "commands/settings.hpp"

namespace halvane::app {
namespace {

constexpr std::size_t context_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "halvane: %s\n", text.c_str());
  std::exit(1);
}

[[noreturn]] void context_panicked(const std::string& detail) {
  std::fprintf(stderr, "halvane: the generated context panicked during creation: %s\n", detail.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  const ContextFactory* make;
  std::optional<Context> context;
};

void* build_context(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    auto r = (*job.make)();
    if (!r) context_panicked(r.error_text());
    job.context = std::move(*r);
  } catch (const std::exception& e) {
    context_panicked(e.what());
  } catch (...) {
    context_panicked("unknown exception");
  }
  return nullptr;
}

// On a thread of its own with a fixed 8 MiB stack, what a main thread usually
// gets: how deep a context factory (tests pass their own) may go then does not
// depend on the `ulimit -s` of the session that started the program.
Context context_on_large_stack(const ContextFactory& make) {
  ContextJob job{&make, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, context_stack) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

constexpr const char* usage =
    "Usage: halvane [--hidden]\n"
    "       halvane run [--proxy HOST:PORT] [--] COMMAND [ARG...]\n"
    "Halvane: a VPN and DPI-bypass client for the desktop.\n"
    "\n"
    "  --hidden    start in the tray, without the window\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "  run         run one program with all its traffic through Halvane\n";

// Before anything else: these two print and end the program without a
// display, a session bus or the engine.
void answer_help_or_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::printf("halvane %s\n", HALVANE_VERSION);
      std::exit(0);
    }
  }
}

// With startBypass on, the engine runs before the page loads, with the saved
// config; a failed start is the status's startError for the page to show.
boost::asio::awaitable<bool> start_engine(bypass::Bypass& bypass, bypass::BypassConfig config) {
  co_return (co_await bypass.start(std::move(config))).ok();
}

void start_bypass_if_asked(Runtime& runtime, bypass::Bypass& bypass, const settings::Settings& saved) {
  if (!saved.startBypass) return;
  auto started = boost::asio::co_spawn(runtime.executor(), start_engine(bypass, saved.bypass), boost::asio::use_future);
  (void)started.get();
}

}  // namespace

void run(int argc, char** argv) {
  answer_help_or_version(argc, argv);
  std::vector<std::string> unknown;
  const auto options = parse_start_options({argv + std::min(argc, 1), argv + argc}, unknown);
  // Before the engine: a second engine would restore the desktop settings the
  // running one applied.
  if (claim_instance() == Instance::secondary) {
    if (!options.hidden)
      if (auto r = activate_first_instance(); !r) fatal(r.error_text());
    std::exit(0);
  }
  // Ignored, not fatal: whatever starts the program (a driver, a launcher) may add its own.
  for (const auto& arg : unknown) std::fprintf(stderr, "halvane: ignoring the argument `%s`\n", arg.c_str());
  run_with(generate_context, options);
}

void run_with(const ContextFactory& make_context, StartOptions options) {
  auto runtime = std::make_unique<Runtime>();
  // First: settings an earlier run left behind are restored before any window,
  // a start into the tray included.
  auto bypass = std::make_unique<bypass::Bypass>(*runtime);
  const auto settings_file = settings::default_settings_file();
  auto saved = settings_file ? settings::load(*settings_file) : settings::Settings{};
  start_bypass_if_asked(*runtime, *bypass, saved);
  Context context = context_on_large_stack(make_context);
  if (options.hidden)
    for (auto& window : context.windows) window.visible = false;
  g_set_prgname(context.identity.package.c_str());
  g_set_application_name(context.identity.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("running the application failed: cannot open the display");

  int status = 0;
  {
    App app(*runtime, *bypass, std::move(context), std::move(saved));
    status = app.run();
    runtime->shutdown();
  }
  // With the engine's threads stopped, releasing the controller discharges a
  // proxy guard that is still armed (the tray's quit leaves it armed).
  bypass.reset();
  // The runtime is not destroyed: tasks still queued on it refer to the
  // controller, and the process ends here.
  static_cast<void>(runtime.release());
  std::exit(status);
}

}  // namespace halvane::app
