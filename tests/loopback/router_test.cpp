// "disorder" over a real router hop: three network namespaces of this test's
// own (client, router, server) joined by veth pairs, the router forwarding and
// so dropping what arrives with a hop limit of 1. The inspector listens on the
// server's link and reads the client's segments in the order they arrive, as
// an inspector past the first router sees them; the server resets what it
// judged blocked. Needs root (ip netns); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <future>
#include <map>

#include "support/engine_process.hpp"
#include "support/inspector.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

constexpr std::string_view blocked_name = "blocked.test";

// Client (10.77.1.1) - routers - server, link k joining node k-1 (10.77.k.1)
// and node k (10.77.k.2): with one router, client - router (10.77.1.2 |
// 10.77.2.1) - server (10.77.2.2). A router forwards what comes with a hop
// limit above 1, so past `routers` of them only packets that left with more
// than that many hops arrive. The inspector watches link 2 where it enters
// node 2 (the server, or the second router): past the first router.
class Namespaces {
 public:
  explicit Namespaces(int routers = 1) {
    const std::string id = "hv" + std::to_string(::getpid());
    const int links = routers + 1;
    for (int k = 0; k <= links; ++k) nodes.push_back(id + "n" + std::to_string(k));
    client = nodes.front(), router = nodes[1], server = nodes.back(), watch = nodes[2];
    auto at = [](int link, int side) { return "10.77." + std::to_string(link) + "." + std::to_string(side); };
    auto link_name = [&](int link, char side) { return id + "x" + std::to_string(link) + side; };
    std::string script = "set -e";
    for (const auto& n : nodes) script += "; ip netns add " + n + "; ip -n " + n + " link set lo up";
    for (int k = 1; k <= links; ++k) {
      const auto a = link_name(k, 'a'), b = link_name(k, 'b');
      script += "; ip link add " + a + " netns " + nodes[k - 1] + " type veth peer name " + b + " netns " + nodes[k] +
                "; ip -n " + nodes[k - 1] + " addr add " + at(k, 1) + "/24 dev " + a + "; ip -n " + nodes[k] +
                " addr add " + at(k, 2) + "/24 dev " + b + "; ip -n " + nodes[k - 1] + " link set " + a +
                " up; ip -n " + nodes[k] + " link set " + b + " up";
    }
    script += "; ip -n " + client + " route add default via " + at(1, 2) + "; ip -n " + server +
              " route add default via " + at(links, 1);
    for (int k = 1; k <= routers; ++k) {
      script += "; ip netns exec " + nodes[k] + " sysctl -qw net.ipv4.ip_forward=1";
      if (k < routers) script += "; ip -n " + nodes[k] + " route add default via " + at(k + 1, 2);
      if (k > 1) script += "; ip -n " + nodes[k] + " route add 10.77.1.0/24 via " + at(k, 1);
    }
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    server_address = at(links, 2);
    watch_link = link_name(2, 'b');
  }
  ~Namespaces() {
    for (const auto& n : nodes) std::system(("ip netns del " + n + " >/dev/null 2>&1").c_str());
  }

  // Runs `f` on a thread that joined namespace `name`; what it makes stays there.
  template <class F>
  static auto in(const std::string& name, F f) {
    return std::async(std::launch::async,
                      [name, f] {
                        Fd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
                        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name);
                        return f();
                      })
        .get();
  }

  bool ok = false;
  std::vector<std::string> nodes;
  std::string client, router, server, watch, watch_link, server_address;
};

// How the wire inspector puts a flow's bytes together: payloads in the order
// they arrive, or as a receiving stack does, by sequence number with urgent
// bytes left out, except that the first copy of each byte is the one kept.
enum class Reassembly { arrival, first_copy };

// A flow's bytes by sequence number: the first copy of each is kept, an
// urgent byte is left out, and the stream is what is whole from the start.
class FirstCopies {
 public:
  void syn(std::uint32_t seq) { start_ = seq + 1, started_ = true; }
  // False when the flow's start was not seen.
  bool add(std::uint32_t seq, const std::uint8_t* data, std::size_t n, std::optional<std::uint32_t> urgent) {
    if (!started_) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t at = seq + static_cast<std::uint32_t>(i) - start_;
      if (at >= limit) continue;
      if (at >= have_.size()) have_.resize(at + 1, 0), bytes_.resize(at + 1, 0);
      if (have_[at]) continue;
      // The urgent byte's place in the sequence is taken out of the stream.
      have_[at] = urgent && seq + i == *urgent ? 2 : 1;
      bytes_[at] = data[i];
    }
    return true;
  }
  Bytes stream() const {
    Bytes out;
    for (std::size_t i = 0; i < have_.size() && have_[i]; ++i)
      if (have_[i] == 1) out.push_back(bytes_[i]);
    return out;
  }

 private:
  static constexpr std::uint32_t limit = 1 << 20;
  std::uint32_t start_ = 0;
  bool started_ = false;
  std::vector<std::uint8_t> have_;  // 0 not seen, 1 data, 2 urgent
  Bytes bytes_;
};

// Reads every TCP segment that arrives on `link` for `port`, puts each
// client port's payloads together as `how` says, and judges each flow as an
// inspector that joins records does.
class WireInspector {
 public:
  WireInspector(Fd packets, std::uint16_t port, Reassembly how = Reassembly::arrival)
      : packets_(std::move(packets)), port_(port), how_(how) {
    thread_ = std::thread([this] { run(); });
  }
  ~WireInspector() {
    stop_ = true;
    thread_.join();
  }
  // The verdict on the flow from `client_port`, waiting for it at most 2 s.
  std::optional<std::string> name_of(std::uint16_t client_port) {
    std::unique_lock lock(mutex_);
    decided_.wait_for(lock, 2s, [&] { return verdicts_.count(client_port) > 0; });
    auto it = verdicts_.find(client_port);
    return it == verdicts_.end() ? std::nullopt : it->second;
  }

 private:
  void run() {
    std::uint8_t buf[65536];
    while (!stop_) {
      pollfd p{packets_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(packets_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_pkttype == PACKET_OUTGOING) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      if (ip->protocol != IPPROTO_TCP) continue;
      const std::size_t ip_len = ip->ihl * 4u, total = ntohs(ip->tot_len);
      if (total > static_cast<std::size_t>(n) || ip_len + sizeof(tcphdr) > total) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(buf + ip_len);
      if (ntohs(tcp->dest) != port_) continue;
      const std::size_t data = ip_len + tcp->doff * 4u;
      const std::uint16_t client = ntohs(tcp->source);
      if (tcp->syn) copies_[client].syn(ntohl(tcp->seq));
      if (data >= total) continue;
      Bytes& stream = streams_[client];
      if (stream.empty()) first_[client].assign(buf + data, buf + total);
      if (how_ == Reassembly::first_copy) {
        // The urgent pointer names the byte after the urgent one (as Linux sends it).
        const auto urgent =
            tcp->urg && tcp->urg_ptr ? std::optional(ntohl(tcp->seq) + ntohs(tcp->urg_ptr) - 1) : std::nullopt;
        if (!copies_[client].add(ntohl(tcp->seq), buf + data, total - data, urgent)) continue;
        stream = copies_[client].stream();
      } else {
        stream.insert(stream.end(), buf + data, buf + total);
      }
      std::lock_guard lock(mutex_);
      if (verdicts_.count(client)) continue;
      if (auto name = inspect(Inspection::joined_records, first_[client], stream)) {
        verdicts_[client] = *name;
        decided_.notify_all();
      }
    }
  }

  Fd packets_;
  std::uint16_t port_;
  Reassembly how_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<std::uint16_t, Bytes> streams_, first_;  // the thread's own
  std::map<std::uint16_t, FirstCopies> copies_;     // the thread's own
  std::mutex mutex_;
  std::condition_variable decided_;
  std::map<std::uint16_t, std::optional<std::string>> verdicts_;  // guarded by mutex_
};

Bytes socks_request(std::string_view address, std::uint16_t port) {
  in_addr a{};
  ::inet_pton(AF_INET, std::string(address).c_str(), &a);
  const auto* q = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
  return {5,
          1,
          0,
          5,
          1,
          0,
          1,
          q[0],
          q[1],
          q[2],
          q[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

struct Outcome {
  bool answered = false;
  std::chrono::microseconds took{0};  // from the first flight's write to the answer
};

Outcome through(std::uint16_t proxy, const std::string& server_address, std::uint16_t port, const Bytes& flight) {
  Outcome o;
  Fd c = connect_loopback(proxy);
  const Bytes granted{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!c || !send_all(c, socks_request(server_address, port)) || recv_exact(c, granted.size()) != granted) return o;
  const auto t0 = std::chrono::steady_clock::now();
  if (!send_all(c, flight)) return o;
  o.answered = recv_exact(c, AnsweringServer::answer().size()) == AnsweringServer::answer();
  o.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ::shutdown(c.get(), SHUT_WR);
  recv_to_eof(c);
  return o;
}

// The server's listener, in its namespace, and an inspector's packet socket
// on the watched link; the server resets what the inspector judged blocked.
struct Bed {
  Bed(const Namespaces& ns, Reassembly how) {
    Fd l = Namespaces::in(ns.server, [] {
      Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd.get(), 64);
      return fd;
    });
    Fd p = Namespaces::in(ns.watch, [&] {
      Fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(ns.watch_link.c_str()));
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
      return fd;
    });
    ok = l && p;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    inspector = std::make_unique<WireInspector>(std::move(p), port, how);
    server = std::make_unique<AnsweringServer>(
        std::move(l), [this](std::uint16_t client) { return inspector->name_of(client) != std::string(blocked_name); });
  }
  bool ok = false;
  std::uint16_t port = 0;
  std::unique_ptr<WireInspector> inspector;
  std::unique_ptr<AnsweringServer> server;
};

TEST(router, disorder_gets_past_an_inspector_behind_the_first_router) {
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot make network namespaces (needs root and ip netns)";

  Bed bed(ns, Reassembly::arrival);
  ASSERT_TRUE(bed.ok);
  const auto port = bed.port;
  auto& server = *bed.server;

  const auto hello = client_hello(blocked_name).bytes;
  const auto big = client_hello(blocked_name, 16389).bytes;
  struct Case {
    std::string strategy;
    bool gets_past;
  };
  const Case cases[] = {{"sni-middle", false}, {"tls-record", false}, {"oob", true}, {"disorder", true}};
  std::map<std::string, std::chrono::microseconds> took;
  for (const auto& c : cases) {
    EngineProcess engine({"ip", "netns", "exec", ns.client});
    const auto proxy = port_of(engine.start(loopback_config(c.strategy, 8)));
    ASSERT_NE(proxy, 0);
    for (const auto* f : {&hello, &big}) {
      const auto before = server.received().size();
      const auto o = Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, port, *f); });
      EXPECT_EQ(o.answered, c.gets_past) << c.strategy << " " << f->size();
      if (!c.gets_past) continue;
      took[c.strategy] = std::max(took[c.strategy], o.took);
      ASSERT_TRUE(eventually([&] { return server.received().size() == before + 1; })) << c.strategy;
      EXPECT_EQ(server.received().back(), *f) << c.strategy;  // the retransmission filled the hole
    }
    EXPECT_EQ(engine.stats()["split"], 2) << c.strategy;
  }
  // Figures for the docs, not a limit: what the retransmission adds.
  for (const auto& [s, t] : took) RecordProperty(s + "_answer_us", std::to_string(t.count()));
  std::fprintf(stderr, "answer after: oob %lld us, disorder %lld us\n", static_cast<long long>(took["oob"].count()),
               static_cast<long long>(took["disorder"].count()));
}

}  // namespace

namespace {

// An inspector past the first router that reads what a receiving stack would
// read, except that it keeps the first copy of each byte: only the decoy's
// copy, which the server's stack drops, hides the name from it.
TEST(router, decoy_gets_past_an_inspector_that_keeps_the_first_copy) {
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot make network namespaces (needs root and ip netns)";
  Bed bed(ns, Reassembly::first_copy);
  ASSERT_TRUE(bed.ok);
  const auto port = bed.port;
  auto& server = *bed.server;

  const auto hello = client_hello(blocked_name).bytes;
  const auto big = client_hello(blocked_name, 16389).bytes;
  for (const std::string strategy : {"sni-middle", "tls-record", "oob", "disorder", "sni-start"}) {
    EngineProcess engine({"ip", "netns", "exec", ns.client});
    const auto proxy = port_of(engine.start(loopback_config(strategy, 8)));
    ASSERT_NE(proxy, 0);
    EXPECT_FALSE(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, port, hello).answered; }))
        << strategy;
  }

  {
    EngineProcess engine({"ip", "netns", "exec", ns.client});
    const auto proxy = port_of(engine.start(loopback_config("decoy", 8)));
    ASSERT_NE(proxy, 0);
    for (int round = 0; round < 10; ++round) {
      const auto& flight = round % 2 ? big : hello;
      const auto before = server.received().size();
      ASSERT_TRUE(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, port, flight).answered; }))
          << round << " " << engine.stats().dump();
      ASSERT_TRUE(eventually([&] { return server.received().size() == before + 1; })) << round;
      EXPECT_EQ(server.received().back(), flight) << round;  // the resend carried the real bytes
    }
  }

  // auto finds it on the site's first connection and goes straight to it on
  // every one after.
  EngineProcess engine({"ip", "netns", "exec", ns.client});
  const auto proxy = port_of(engine.start(loopback_config("auto", 8)));
  ASSERT_NE(proxy, 0);
  ASSERT_TRUE(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, port, hello).answered; }));
  const auto stats = engine.stats();
  EXPECT_EQ(stats["autoStrategy"], "decoy");
  const auto retries = stats["retries"].get<std::uint64_t>();
  EXPECT_EQ(retries, 4u);  // sni-middle, tls-record, oob and disorder were blocked
  for (int round = 1; round < 10; ++round) {
    const auto& flight = round % 2 ? big : hello;
    const auto before = server.received().size();
    ASSERT_TRUE(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, port, flight).answered; }))
        << round << " " << engine.stats().dump();
    ASSERT_TRUE(eventually([&] { return server.received().size() == before + 1; })) << round;
    EXPECT_EQ(server.received().back(), flight) << round;
  }
  EXPECT_EQ(engine.stats()["retries"], retries);
}

// An inspector farther away than the decoy's hop limit (here: a limit of 1,
// and the inspector past the first router) never sees the usual decoy; the
// MD5 form, with the socket's own hop limit, reaches it and still dies at the
// server. "auto" finds that form on the first connection and keeps it.
TEST(router, auto_learns_the_decoy_form_that_reaches_the_inspector) {
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot make network namespaces (needs root and ip netns)";
  Bed bed(ns, Reassembly::first_copy);
  ASSERT_TRUE(bed.ok);
  auto& server = *bed.server;
  const auto hello = client_hello(blocked_name).bytes;
  auto config = [](const std::string& strategy) {
    auto c = loopback_config(strategy, 8);
    c["decoyTtl"] = 1;
    return c;
  };
  for (const auto& [strategy, through_it] :
       std::vector<std::pair<std::string, bool>>{{"decoy", false}, {"decoy-ttl", false}, {"decoy-md5", true}}) {
    EngineProcess engine({"ip", "netns", "exec", ns.client});
    const auto proxy = port_of(engine.start(config(strategy)));
    ASSERT_NE(proxy, 0);
    EXPECT_EQ(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, bed.port, hello).answered; }),
              through_it)
        << strategy;
  }

  EngineProcess engine({"ip", "netns", "exec", ns.client});
  const auto proxy = port_of(engine.start(config("auto")));
  ASSERT_NE(proxy, 0);
  ASSERT_TRUE(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, bed.port, hello).answered; }));
  const auto stats = engine.stats();
  EXPECT_EQ(stats["autoStrategy"], "decoy-md5");
  const auto retries = stats["retries"].get<std::uint64_t>();
  EXPECT_EQ(retries, 5u);  // sni-middle, tls-record, oob, disorder and the usual decoy were blocked
  for (int round = 1; round < 4; ++round) {
    const auto before = server.received().size();
    ASSERT_TRUE(Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, bed.port, hello).answered; }))
        << round << " " << engine.stats().dump();
    ASSERT_TRUE(eventually([&] { return server.received().size() == before + 1; })) << round;
    EXPECT_EQ(server.received().back(), hello) << round;
  }
  EXPECT_EQ(engine.stats()["retries"], retries) << "no extra try once learnt";
  const auto sites = engine.call("bypass_sites");
  EXPECT_NE(sites.dump().find("\"decoy-md5\""), std::string::npos) << sites.dump();
}

// Past the inspector, a path whose routers drop what left with 10 hops or
// fewer, and one that drops only 4 or fewer, where the decoy's 8 hops reach
// the server and only its MD5 signature keeps it from the server's stack.
// On both, every strategy but "decoy" is blocked, and "decoy" delivers the
// exact bytes, a 16 KiB ClientHello too.
// Whether a connection from the client's namespace, its packets leaving with
// `hops`, reaches the server within `wait`.
bool connects_with(const Namespaces& ns, std::uint16_t port, int hops, std::chrono::milliseconds wait) {
  return Namespaces::in(ns.client, [&] {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::setsockopt(c.get(), IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ns.server_address.c_str(), &a.sin_addr);
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{c.get(), POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
           ::getsockopt(c.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  });
}

TEST(router, decoy_gets_past_where_short_hop_limits_die_after_the_inspector) {
  for (const int routers : {10, 4}) {
    Namespaces ns(routers);
    if (!ns.ok) GTEST_SKIP() << "cannot make network namespaces (needs root and ip netns)";
    Bed bed(ns, Reassembly::first_copy);
    ASSERT_TRUE(bed.ok);
    // The path is what it says: one hop more than it has routers gets through, and only that.
    EXPECT_FALSE(connects_with(ns, bed.port, routers, 300ms)) << routers << " routers";
    EXPECT_TRUE(connects_with(ns, bed.port, routers + 1, 5s)) << routers << " routers";
    const auto hello = client_hello(blocked_name).bytes;
    const auto big = client_hello(blocked_name, 16389).bytes;
    for (const std::string strategy : {"sni-middle", "tls-record", "oob", "disorder", "sni-start", "decoy"}) {
      EngineProcess engine({"ip", "netns", "exec", ns.client});
      const auto proxy = port_of(engine.start(loopback_config(strategy, 8)));
      ASSERT_NE(proxy, 0);
      for (const auto* f : {&hello, &big}) {
        const auto before = bed.server->received().size();
        const bool answered =
            Namespaces::in(ns.client, [&] { return through(proxy, ns.server_address, bed.port, *f).answered; });
        EXPECT_EQ(answered, strategy == "decoy") << routers << " routers, " << strategy << " " << f->size();
        if (!answered) continue;
        ASSERT_TRUE(eventually([&] { return bed.server->received().size() == before + 1; })) << strategy;
        EXPECT_EQ(bed.server->received().back(), *f) << routers << " routers";
      }
    }
  }
}

}  // namespace
