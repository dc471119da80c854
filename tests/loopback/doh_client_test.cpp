// The DNS-over-HTTPS client against a real TLS server on loopback.
#include "bypass/dns/doh_client.hpp"
#include "bypass/records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/runtime.hpp"
#include "support/doh_server.hpp"
#include "support/environment.hpp"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace rr = dns::testing;
using namespace std::chrono_literals;
using halvane::testing::DohServer;
using halvane::testing::TestPki;
using Request = DohServer::Request;
using Response = DohServer::Response;

constexpr std::uint16_t A = 1, AAAA = 28;

// Built on the first call and then shared by the whole test binary, so the fixture's server
// certificate and the CA that options() trusts come from the same set. A further TestPki::make
// gives a different CA even for the same host name, which refuses_a_server_it_cannot_verify
// depends on.
const TestPki& pki() {
  static const TestPki p = TestPki::make("doh.test");
  return p;
}

// Folds success, error and address order into one string, so a single EXPECT_EQ checks them
// together. Addresses stay in the client's order, joined by one space. A successful lookup with no
// addresses reads "(none)", which keeps it apart from an error.
std::string show(const result<std::vector<asio::ip::address>>& r) {
  if (!r) return "error: " + r.error_text();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.to_string();
  return out.empty() ? "(none)" : out;
}

// Any name: 10.0.0.1 and 2001:db8::1.
Response both(const Request& req) {
  if (req.type == A) return DohServer::answer(req, {rr::a(req.name, "10.0.0.1")});
  return DohServer::answer(req, {rr::aaaa(req.name, "2001:db8::1")});
}

// NODATA: the name exists but has no record of the asked type. The SOA is what lets the client
// cache the empty answer; without one it is asked again, as empty.test shows further down.
Response nodata(const Request& req) { return DohServer::answer(req, {}, {rr::soa("test", 300, 300)}); }

// gtest builds a new fixture for each test, so the server's counters start at zero and no cache
// carries over. The server has four listeners, which tests address by index 0 to 3.
class DohClientTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  DohServer server{pki(), 4, both};

  dns::DohOptions options() {
    dns::DohOptions o;
    o.servers = server.endpoints();
    o.host = "doh.test";
    o.trusted_pem = pki().ca_pem;
    // The unit of the failover tests: one stalled attempt costs 400 ms, two cost 800 ms.
    o.timeout = 400ms;
    return o;
  }

  std::shared_ptr<dns::DohClient> client(dns::DohOptions o) {
    auto c = dns::make_doh_client(rt.executor(), std::move(o));
    // The exception makes gtest fail the running test, so callers can use the returned pointer
    // without a check.
    if (!c) throw std::runtime_error(c.error_text());
    return *c;
  }
  std::shared_ptr<dns::DohClient> client() { return client(options()); }

  std::future<std::string> start(std::shared_ptr<dns::DohClient> c, std::string host) {
    // The lambda holds the client and the name by value, and co_spawn keeps the lambda alive until
    // its coroutine ends. A test may therefore pass a temporary client, or drop its own, while the
    // lookup is still running.
    return asio::co_spawn(
        rt.executor(), [c, host]() -> asio::awaitable<std::string> { co_return show(co_await c->lookup(host)); },
        asio::use_future);
  }

  static std::string wait(std::future<std::string>& f) {
    // A lookup that hangs yields a text no test expects, so the comparison fails instead of get()
    // blocking for ever. get() empties the future, so each one can be waited for once.
    return f.wait_for(30s) == std::future_status::ready ? f.get() : "(no answer within 30 s)";
  }

  std::string lookup(const std::shared_ptr<dns::DohClient>& c, std::string host) {
    auto f = start(c, std::move(host));
    return wait(f);
  }
};

TEST_F(DohClientTest, combines_a_and_aaaa_whatever_arrives_first) {
  struct Case {
    std::string name;
    std::function<Response(const Request&)> handler;
    std::string want;
  };
  // Holds back the answer for one record type so that the other arrives first. Both late cases
  // want the same string, IPv4 before IPv6: arrival order must not show in the result.
  auto delayed = [](std::uint16_t type) {
    return [type](const Request& req) {
      Response r = both(req);
      if (req.type == type) r.delay = 100ms;
      return r;
    };
  };
  const Case cases[] = {
      {"v4only", [](const Request& req) { return req.type == A ? both(req) : nodata(req); }, "10.0.0.1"},
      {"v6only",
       [](const Request& req) {
         // The two addresses are sent in descending order, so a client that sorted them would
         // fail; the server's order has to survive.
         return req.type == A
                    ? nodata(req)
                    : DohServer::answer(req, {rr::aaaa(req.name, "2001:db8::2"), rr::aaaa(req.name, "2001:db8::1")});
       },
       "2001:db8::2 2001:db8::1"},
      {"a-late", delayed(A), "10.0.0.1 2001:db8::1"},
      {"aaaa-late", delayed(AAAA), "10.0.0.1 2001:db8::1"},
      {"mixed-records",
       [](const Request& req) {
         if (req.type == A)
           return DohServer::answer(
               req, {rr::aaaa(req.name, "2001:db8::9"), rr::a(req.name, "10.0.0.3"), rr::a(req.name, "10.0.0.2")});
         return DohServer::answer(req, {rr::a(req.name, "10.0.0.9"), rr::aaaa(req.name, "2001:db8::3")});
       },
       "10.0.0.3 10.0.0.2 2001:db8::3"},
      {"nodata-both", nodata, "(none)"},
  };
  auto c = client();
  for (const auto& k : cases) {
    server.set_handler(k.handler);
    // One client runs through all the cases, so each needs its own name; a repeated one could be
    // answered from the cache and miss the new handler.
    EXPECT_EQ(lookup(c, k.name + ".test"), k.want) << k.name;
  }

  // What went over the wire: RFC 8484 POSTs, lower-cased names.
  std::vector<Request> seen;
  std::mutex mu;
  server.set_handler([&](const Request& req) {
    // The handler runs outside the test's thread, and the lock keeps the two push_back calls apart
    // if A and AAAA are served at the same time.
    std::lock_guard lock(mu);
    seen.push_back(req);
    return both(req);
  });
  EXPECT_EQ(lookup(c, "WWW.Example.TEST."), "10.0.0.1 2001:db8::1");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/dns-query");
    EXPECT_EQ(req.content_type, "application/dns-message");
    EXPECT_EQ(req.name, "www.example.test");
    // DoH queries carry ID 0 so that equal questions are equal bytes, which lets HTTP caches
    // recognise them.
    EXPECT_EQ(req.id, 0);
  }
  // Either type may be sent first; what counts is that the two requests ask for different ones.
  EXPECT_NE(seen[0].type, seen[1].type);
}

TEST_F(DohClientTest, caches_along_cname_chain_until_the_smallest_ttl) {
  server.set_handler([](const Request& req) {
    if (req.type == AAAA) return nodata(req);
    // The chain www, edge, host, address has TTLs 1, 300 and 300. The address may be kept only as
    // long as the shortest link, so the A result lasts 1 s although its own record says 300.
    return DohServer::answer(req,
                             {rr::cname(req.name, "edge.cdn.test", 1), rr::cname("edge.cdn.test", "host.cdn.test", 300),
                              rr::a("host.cdn.test", "10.1.1.1", 300)});
  });
  auto c = client();
  EXPECT_EQ(lookup(c, "www.chain.test"), "10.1.1.1");
  // One A query and one AAAA query: a lookup that finds nothing cached costs two requests.
  EXPECT_EQ(server.requests_for("www.chain.test"), 2u);
  EXPECT_EQ(lookup(c, "WWW.chain.test"), "10.1.1.1");
  EXPECT_EQ(server.requests_for("www.chain.test"), 2u) << "a cache hit sends nothing";
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(lookup(c, "www.chain.test"), "10.1.1.1");
  EXPECT_EQ(server.requests_for("www.chain.test"), 3u) << "A expired after 1 s; NODATA for AAAA still cached";
}

TEST_F(DohClientTest, caches_negative_answers_for_the_bounded_soa_minimum) {
  server.set_handler([](const Request& req) {
    if (req.name == "gone.test") return DohServer::answer(req, {}, {rr::soa("test", 3600, 3600)}, 3);
    return DohServer::answer(req, {});  // NODATA without SOA: not cacheable
  });
  auto o = options();
  // The SOA would allow 3600 s. The cap cuts this to 1 s, so the 1200 ms sleep below is enough to
  // see the entry expire.
  o.negative_ttl_cap = 1s;
  auto c = client(o);
  EXPECT_EQ(lookup(c, "gone.test"), "error: name does not exist");
  EXPECT_EQ(lookup(c, "gone.test"), "error: name does not exist");
  // The first lookup sent two queries and the second none. After the expiry both types are asked
  // again, which makes 4.
  EXPECT_EQ(server.requests_for("gone.test"), 2u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(lookup(c, "gone.test"), "error: name does not exist");
  EXPECT_EQ(server.requests_for("gone.test"), 4u);

  EXPECT_EQ(lookup(c, "empty.test"), "(none)");
  EXPECT_EQ(lookup(c, "empty.test"), "(none)");
  // Nothing was cached, so two lookups of two queries each reach the server.
  EXPECT_EQ(server.requests_for("empty.test"), 4u);
}

TEST_F(DohClientTest, concurrent_lookups_of_one_name_share_one_query) {
  server.set_handler([](const Request& req) {
    Response r = both(req);
    // Keeps the first query in flight while the other lookups arrive, so that they have something
    // to join.
    r.delay = 200ms;
    return r;
  });
  auto c = client();
  std::vector<std::future<std::string>> all;
  // Odd turns ask for "Shared.test", even ones for "shared.test.". Sharing must go by the
  // normalised name, or the count below would be higher than one A and one AAAA query.
  for (int i = 0; i < 50; ++i) all.push_back(start(c, i % 2 ? "Shared.test" : "shared.test."));
  for (auto& f : all) EXPECT_EQ(wait(f), "10.0.0.1 2001:db8::1");
  EXPECT_EQ(server.requests_for("shared.test"), 2u);
}

TEST_F(DohClientTest, a_timed_out_server_hands_over_to_the_next) {
  server.set_handler([](const Request& req) {
    Response r = both(req);
    r.stall = req.listener == 0;
    return r;
  });
  auto c = client();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(c, "slow.test"), "10.0.0.1 2001:db8::1");
  // At least one full timeout must pass, which shows that the stalled server was really tried
  // first.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_GT(server.requests(0), 0u);
  EXPECT_GT(server.requests(1), 0u);

  // The second lookup uses a new name, so the cache cannot explain its speed. The count for
  // listener 0 must stay as it is here: the client has to remember which server worked.
  const auto stalled = server.requests(0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(c, "next.test"), "10.0.0.1 2001:db8::1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << "the working server is asked first";
  EXPECT_EQ(server.requests(0), stalled);
}

TEST_F(DohClientTest, gives_up_after_two_attempts) {
  server.set_handler([](const Request& req) {
    Response r = both(req);
    r.stall = true;
    return r;
  });
  auto c = client();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(c, "stuck.test"), "error: request timed out");
  // Two attempts of 400 ms each. Listeners 2 and 3 must stay untouched, as the limit is on
  // attempts and not on the length of the server list.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
  EXPECT_GT(server.requests(0), 0u);
  EXPECT_GT(server.requests(1), 0u);
  EXPECT_EQ(server.requests(2) + server.requests(3), 0u);

  auto o = options();
  // Refused connections use up both attempts as well, but end in an error of their own rather than
  // the timeout.
  o.servers = {DohServer::refusing_endpoint(), DohServer::refusing_endpoint()};
  EXPECT_EQ(lookup(client(o), "stuck.test"), "error: no name server could be reached");

  // The first attempt is refused and the second reaches listener 3. The handler has to be put back
  // to both first, since the one set above stalls each request.
  o.servers = {DohServer::refusing_endpoint(), server.endpoints()[3]};
  server.set_handler(both);
  EXPECT_EQ(lookup(client(o), "refused-first.test"), "10.0.0.1 2001:db8::1");
}

TEST_F(DohClientTest, bad_answers_fail_only_their_lookup) {
  struct Case {
    std::string name;
    std::function<void(const Request&, Response&)> spoil;
    std::string want;  // a trailing '*' matches any rest
  };
  // The edits are minimal. "huge" is 65537 bytes, one over 64 KiB. "cut" keeps the 12-byte header
  // and 8 bytes of the name, exactly the length byte and "bad-cut", so the next label is missing.
  // "id" turns ID 0 into 1, "tc" sets one flag in byte 2, and "servfail" replaces the low four
  // bits of byte 3, the response code.
  const Case cases[] = {
      {"status", [](auto&, Response& r) { r.status = 503; }, "error: server answered HTTP 503"},
      {"ctype", [](auto&, Response& r) { r.content_type = "text/html"; },
       "error: unexpected content type \"text/html\""},
      {"ctype-params", [](auto&, Response& r) { r.content_type = "Application/DNS-Message; x=1"; },
       "10.0.0.1 2001:db8::1"},
      {"huge", [](auto&, Response& r) { r.body.resize(64 * 1024 + 1); }, "error: answer larger than 64 KiB"},
      {"stall", [](auto&, Response& r) { r.stall = true; }, "error: request timed out"},
      {"stall-body", [](auto&, Response& r) { r.stall_mid_body = true; }, "error: request timed out"},
      {"drop", [](auto&, Response& r) { r.drop = true; }, "error: the server closed the connection"},
      {"not-http", [](auto&, Response& r) { r.raw = "SSH-2.0-x\r\n\r\n"; }, "error: malformed HTTP response: *"},
      {"empty", [](auto&, Response& r) { r.body.clear(); }, "error: malformed answer: truncated header"},
      {"cut", [](auto&, Response& r) { r.body.resize(20); }, "error: malformed answer: truncated name"},
      {"id", [](auto&, Response& r) { r.body[1] ^= 1; }, "error: malformed answer: wrong ID"},
      {"tc", [](auto&, Response& r) { r.body[2] |= 0x02; }, "error: malformed answer: truncated (TC bit set)"},
      {"servfail", [](auto&, Response& r) { r.body[3] = (r.body[3] & 0xF0) | 2; }, "error: server failure (SERVFAIL)"},
      {"question",
       [](const Request& req, Response& r) {
         // Type and ID are copied from the real request, so the name is the one thing in the
         // question that differs.
         r = DohServer::answer(Request{req.listener, {}, {}, {}, "other.test", req.type, req.id}, {});
       },
       "error: malformed answer: question does not match"},
  };
  auto c = client();
  int round = 0;
  for (const auto& k : cases) {
    server.set_handler([&](const Request& req) {
      Response r = both(req);
      // Names starting with "good" get the plain answer through the same handler and client, so
      // the second lookup shows whether the bad answer left damage behind.
      if (req.name.starts_with("bad")) k.spoil(req, r);
      return r;
    });
    std::string got = lookup(c, "bad-" + k.name + ".test");
    if (k.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(k.want.substr(0, k.want.size() - 1))) << k.name << ": " << got;
    } else {
      EXPECT_EQ(got, k.want) << k.name;
    }
    // The counter gives a fresh name each round, so the answer must come from the server and not
    // from the cache.
    EXPECT_EQ(lookup(c, "good-" + std::to_string(++round) + ".test"), "10.0.0.1 2001:db8::1") << "after " << k.name;
  }
}

TEST_F(DohClientTest, refuses_a_server_it_cannot_verify) {
  auto o = options();
  // The host name fits here but the signer is unknown; in the second half the signer is known and
  // the name does not fit. Each check has to fail on its own.
  o.trusted_pem = TestPki::make("doh.test").ca_pem;  // another CA
  EXPECT_EQ(lookup(client(o), "x.test"), "error: TLS: certificate verify failed");
  o = options();
  o.host = "elsewhere.test";  // the certificate names doh.test
  EXPECT_EQ(lookup(client(o), "x.test"), "error: TLS: certificate verify failed");
  // Connections were accepted but no request came through: the client broke off in the TLS
  // handshake, before any name was sent.
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_GT(server.accepts(0), 0u);
}

// The trust is loaded by the first lookup, not by the build: a client whose CA
// cannot be loaded is built, and each lookup fails with the load error before
// anything is sent.
TEST_F(DohClientTest, trust_that_cannot_be_loaded_fails_each_lookup) {
  auto o = options();
  o.trusted_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto c = client(o);
  const std::string error = lookup(c, "x.test");
  // Only the prefix is compared, because the rest is the loader's own text. The second lookup must
  // repeat the whole message.
  EXPECT_TRUE(error.starts_with("error: cannot load the trusted certificate: ")) << error;
  EXPECT_EQ(lookup(c, "y.test"), error);
  for (std::size_t i = 0; i < server.endpoints().size(); ++i) EXPECT_EQ(server.accepts(i), 0u) << i;
}

// The system store only: pointing OpenSSL's variables at the server's CA changes nothing.
TEST_F(DohClientTest, trust_is_not_taken_from_the_environment) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/halvane-doh-ca-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "ca.pem") << pki().ca_pem;
  {
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
    env.set("SSL_CERT_DIR", dir.string());
    auto o = options();
    o.trusted_pem.clear();
    EXPECT_EQ(lookup(client(o), "x.test"), "error: TLS: certificate verify failed");
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(server.requests(), 0u);
  // The counter-check: the same server is accepted once options carry its CA, so the failure above
  // was a matter of trust.
  EXPECT_EQ(lookup(client(), "y.test"), "10.0.0.1 2001:db8::1");  // the CA named explicitly
}

TEST_F(DohClientTest, invalid_names_send_nothing) {
  // Lengths sit just past the limits. The first label has 64 bytes. The long name has 250 + 5 =
  // 255 bytes, and its last run of "a" is 69 long, also over the label limit; the expected text
  // shows that the total is checked before the labels.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: invalid host name: empty"},
      {std::string(64, 'a') + ".test", "error: invalid host name: label longer than 63 bytes"},
      {std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".test",
       "error: invalid host name: longer than 253 bytes"},
      {"white space.test", "error: invalid host name: character 0x20 cannot be encoded"},
      {"a..test", "error: invalid host name: empty label"},
  };
  auto c = client();
  for (const auto& [host, want] : cases) EXPECT_EQ(lookup(c, host), want) << host;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(server.accepts(i), 0u);
}

TEST_F(DohClientTest, reuses_pooled_connections) {
  auto o = options();
  // With a single connection per server, the A and AAAA queries of a lookup have to share it, so
  // ten lookups give 20 requests over one handshake.
  o.pool_size = 1;
  auto c = client(o);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.accepts(0), 0u) << "building the client connects nowhere";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lookup(c, "seq" + std::to_string(i) + ".test"), "10.0.0.1 2001:db8::1");
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.requests(), 20u);

  o.pool_size = 4;
  c = client(o);
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < 200; ++i) all.push_back(start(c, "par" + std::to_string(i) + ".test"));
  for (auto& f : all) EXPECT_EQ(wait(f), "10.0.0.1 2001:db8::1");
  // The counters run on from the first client: its one handshake and 20 requests, plus at most
  // four connections and 200 x 2 requests. The pool need not fill up, hence "at most".
  EXPECT_LE(server.handshakes(), 1u + 4u);
  EXPECT_EQ(server.requests(), 20u + 400u);
}

TEST_F(DohClientTest, reopens_a_pooled_connection_the_server_closed) {
  server.set_handler([](const Request& req) {
    Response r = both(req);
    r.close_after = true;  // keep-alive promised, then closed
    return r;
  });
  auto o = options();
  o.pool_size = 1;
  auto c = client(o);
  EXPECT_EQ(lookup(c, "one.test"), "10.0.0.1 2001:db8::1");
  EXPECT_EQ(lookup(c, "two.test"), "10.0.0.1 2001:db8::1");
  // Each answer ends its connection, so two lookups of two queries need four connections, all to
  // listener 0. Finding a pooled connection closed must not count as a failure of that server.
  EXPECT_EQ(server.handshakes(0), 4u);
  EXPECT_EQ(server.requests(0), 4u);
  EXPECT_EQ(server.accepts(1), 0u) << "no attempt was spent on it";
}

TEST_F(DohClientTest, thousand_concurrent_lookups) {
  // hN.bulk.test (N from 1): A 10.0.(N / 256).(N % 256), AAAA fd00::N.
  server.set_handler([](const Request& req) {
    int n = std::stoi(req.name.substr(1, req.name.find('.') - 1));
    if (req.type == A)
      return DohServer::answer(req,
                               {rr::a(req.name, "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256))});
    char v6[40];
    std::snprintf(v6, sizeof v6, "fd00::%x", n);
    return DohServer::answer(req, {rr::aaaa(req.name, v6)});
  });
  auto o = options();
  o.timeout = 5s;  // the product's: the queue for the pool may be long on a loaded machine
  auto c = client(o);
  std::vector<std::future<std::string>> all;
  for (int n = 1; n <= 1000; ++n) all.push_back(start(c, "h" + std::to_string(n) + ".bulk.test"));
  for (int n = 1; n <= 1000; ++n) {
    char want[64];
    std::snprintf(want, sizeof want, "10.0.%d.%d fd00::%x", n / 256, n % 256, n);
    // Names count from 1 and the vector from 0, so lookup n sits at n - 1.
    EXPECT_EQ(wait(all[n - 1]), want);
  }
  // Exactly two requests per name: a query that was repeated after a timeout would push the count
  // over 2000.
  EXPECT_EQ(server.requests(), 2000u);
  EXPECT_LE(server.handshakes(), 4u);
}

TEST(DohResolver, builds_the_provider_client_without_connecting) {
  Runtime rt{1, 1};
  auto c = dns::doh_resolver(rt.executor(), bypass::default_doh_servers());
  EXPECT_TRUE(c) << c.error_text();
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

// Servers of a list on loopback: each URL's port picks one DohServer, all under
// the name the test certificate carries.
class DohListTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  DohServer dead{pki(), 1, [](const Request&) {
                   Response r;
                   r.status = 503;
                   return r;
                 }};
  DohServer live{pki(), 1, both};

  static std::string url(std::uint16_t port) { return "https://doh.test:" + std::to_string(port) + "/dns-query"; }

  std::shared_ptr<dns::DohClient> client(std::vector<std::string> urls) {
    dns::DohListOptions o;
    o.base.trusted_pem = pki().ca_pem;
    o.base.timeout = 2s;
    o.addresses = [this](std::string_view host, std::uint16_t port) -> std::vector<asio::ip::tcp::endpoint> {
      if (host != "doh.test") return {};
      if (port == 1) return dead.endpoints();
      if (port == 2) return live.endpoints();
      // Nothing listens there: the connection is refused.
      return {{asio::ip::make_address("127.0.0.1"), closed_port()}};
    };
    auto c = dns::make_doh_list_client(rt.executor(), urls, o);
    if (!c) throw std::runtime_error(c.error_text());
    return *c;
  }

  static std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  std::string lookup(const std::shared_ptr<dns::DohClient>& c, std::string host) {
    auto f = asio::co_spawn(
        rt.executor(), [c, host]() -> asio::awaitable<std::string> { co_return show(co_await c->lookup(host)); },
        asio::use_future);
    return f.wait_for(30s) == std::future_status::ready ? f.get() : "(no answer within 30 s)";
  }
};

// The first server fails, the next answers; the one that answered is then asked first.
TEST_F(DohListTest, a_server_that_fails_hands_the_lookup_to_the_next_which_then_goes_first) {
  auto c = client({url(1), url(2)});
  EXPECT_EQ(lookup(c, "one.test"), "10.0.0.1 2001:db8::1");
  const auto asked_dead = dead.requests();
  EXPECT_GT(asked_dead, 0u);
  EXPECT_EQ(lookup(c, "two.test"), "10.0.0.1 2001:db8::1");
  EXPECT_EQ(dead.requests(), asked_dead) << "the server that failed was asked again";
  EXPECT_EQ(live.requests_for("two.test"), 2u);
}

TEST_F(DohListTest, when_every_server_fails_each_is_named) {
  EXPECT_EQ(lookup(client({url(1), url(3)}), "one.test"),
            "error: every DNS-over-HTTPS server failed: doh.test:1: server answered HTTP 503; doh.test:3: no name "
            "server could be reached");
  // One server: its own text, as before there were lists.
  EXPECT_EQ(lookup(client({url(3)}), "one.test"), "error: no name server could be reached");
}

// "No such name" is an answer: the next server is not asked to contradict it.
TEST_F(DohListTest, an_answer_ends_the_search) {
  DohServer nxdomain{pki(), 1, [](const Request& req) { return DohServer::answer(req, {}, {}, 3); }};
  dns::DohListOptions o;
  o.base.trusted_pem = pki().ca_pem;
  o.addresses = [&](std::string_view, std::uint16_t port) {
    return port == 4 ? nxdomain.endpoints() : live.endpoints();
  };
  auto c = dns::make_doh_list_client(rt.executor(), {url(4), url(2)}, o);
  ASSERT_TRUE(c) << c.error_text();
  EXPECT_EQ(lookup(*c, "gone.test"), "error: name does not exist");
  EXPECT_EQ(live.requests(), 0u);
}

// A host none of the known providers has is looked up with the system's
// resolver when first needed; "localhost" stays on this machine.
TEST_F(DohListTest, a_server_named_by_a_host_of_its_own_is_looked_up_first) {
  static const TestPki local = TestPki::make("localhost");
  DohServer server{local, 1, both};
  dns::DohListOptions o;
  o.base.trusted_pem = local.ca_pem;
  o.addresses = [](std::string_view, std::uint16_t) { return std::vector<asio::ip::tcp::endpoint>{}; };
  const std::string url = "https://localhost:" + std::to_string(server.endpoints()[0].port()) + "/dns-query";
  auto c = dns::make_doh_list_client(rt.executor(), {url}, o);
  ASSERT_TRUE(c) << c.error_text();
  EXPECT_EQ(lookup(*c, "one.test"), "10.0.0.1 2001:db8::1");
  EXPECT_EQ(lookup(*c, "two.test"), "10.0.0.1 2001:db8::1");
  EXPECT_EQ(server.requests(), 4u);
}

TEST_F(DohListTest, lists_that_cannot_make_a_client) {
  EXPECT_EQ(dns::make_doh_list_client(rt.executor(), {}).error_text(), "no DNS-over-HTTPS server is set");
  EXPECT_EQ(dns::make_doh_list_client(rt.executor(), {"http://doh.test/"}).error_text(),
            "not an https:// URL of a DNS-over-HTTPS server: http://doh.test/");
}

}  // namespace
}  // namespace halvane
