// What "auto" costs in time, against a fixed strategy. Runs
// tools/halvane-engine as a child process, puts an emulated inspector that
// joins TLS records between it and a server that answers at once (on
// loopback), and prints the median time from a ClientHello's write to the
// server's first byte:
//   - for a site only "oob" gets past: "oob" fixed; "auto" on the site's first
//     connection (forgotten before each one); "auto" once it is remembered;
//   - for a site "sni-middle" already gets past: "sni-middle" fixed; "auto";
//   - behind an inspector that drops blocked flows silently (no reset), where
//     only "oob", the third strategy, gets past: "auto" on the first connection.
//
//   bench_auto [--rounds N] [--delay MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/engine_process.hpp"
#include "support/inspector.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::uint64_t delay = 8;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--delay") delay = std::strtoull(argv[++i], nullptr, 10);
  }
  AnsweringServer server;
  InspectingWire wire(Inspection::joined_records, server.port(), "blocked.test");
  InspectingWire silent(Inspection::joined_records, server.port(), "blocked.test", {}, Blocking::silent);
  const auto blocked = client_hello("blocked.test").bytes;
  const auto open = client_hello("open.test").bytes;

  struct Row {
    std::string name, strategy;
    const Bytes* hello;
    bool forget_first;
    const InspectingWire* via = nullptr;
  };
  const Row rows[] = {
      {"only oob gets past: oob", "oob", &blocked, false},
      {"only oob gets past: auto, first connection", "auto", &blocked, true},
      {"only oob gets past: auto, remembered", "auto", &blocked, false},
      {"sni-middle gets past: sni-middle", "sni-middle", &open, false},
      {"sni-middle gets past: auto, first connection", "auto", &open, true},
      {"silent, only oob gets past: auto, first connection", "auto", &blocked, true, &silent},
  };
  std::printf("median ms from the ClientHello's write to the first answer byte, %d rounds, pause %llu ms\n", rounds,
              static_cast<unsigned long long>(delay));
  for (const auto& r : rows) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config(r.strategy, delay)));
    const auto target = (r.via ? r.via : &wire)->port();
    if (r.strategy == "auto" && !r.forget_first) answer_ms(proxy, target, *r.hello);  // remembered now
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      if (r.forget_first) engine.call("bypass_forget_site");
      const double t = answer_ms(proxy, target, *r.hello);
      if (t >= 0) ms.push_back(t);
    }
    std::printf("%-52s %8.2f ms  (%zu/%d answered, retries %s)\n", r.name.c_str(), median(ms), ms.size(), rounds,
                engine.stats()["retries"].dump().c_str());
  }
  return 0;
}
