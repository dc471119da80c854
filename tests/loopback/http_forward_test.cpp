// Plain HTTP through the port: each request reaches only its own target. The
// connection ends with the first response, which tells the client so, and
// nothing the client sent after that request's end reaches its target.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "support/engine_process.hpp"
#include "support/servers.hpp"

namespace {

using namespace halvane::test;
using namespace std::chrono_literals;

// An origin that answers each connection's request with `name`, once it has
// `wanted` bytes (the request's head and body), and records everything the
// connection brought until it ended.
class Origin {
 public:
  Origin(std::string name, std::size_t wanted) : name_(std::move(name)), wanted_(wanted) {
    auto [fd, port] = listen_loopback();
    listener_ = std::move(fd);
    port_ = port;
    loop_.start(listener_, [this](Fd& conn) { serve(conn); });
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(Fd& conn) {
    std::string all = text(recv_exact(conn, wanted_));
    const std::string body = "from " + name_;
    send_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n" + body);
    ::shutdown(conn.get(), SHUT_WR);
    all += text(recv_to_eof(conn));
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(all));
  }

  std::string name_;
  std::size_t wanted_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> received_;  // guarded by mutex_
  AcceptLoop loop_;
};

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// curl keeps its proxy connection for the next URL when it may: here the
// first response tells it not to, so the second host gets its own request.
TEST(http_forward, curl_gets_each_host_its_own_page) {
  Origin a("a", 1), b("b", 1);
  EngineProcess engine;
  const auto address = engine.start(loopback_config());
  const std::string urls = "http://localhost:" + std::to_string(a.port()) +
                           "/one http://localhost:" + std::to_string(b.port()) +
                           "/two http://localhost:" + std::to_string(a.port()) + "/three";
  const std::string out = shell(
      "env -u ALL_PROXY -u all_proxy -u HTTP_PROXY -u http_proxy -u NO_PROXY -u no_proxy curl -sS --max-time 20 "
      "-x http://" +
      address + " " + urls + " 2>&1");
  EXPECT_EQ(out, "from afrom bfrom a");
  for (const auto& r : b.received()) EXPECT_EQ(r.find("/one"), std::string::npos) << r;
  for (const auto& r : a.received()) EXPECT_EQ(r.find("/two"), std::string::npos) << r;
  ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; }));
  const auto s = engine.stats();
  EXPECT_EQ(s["connections"], 3) << s.dump();
  EXPECT_EQ(s["failures"], 0) << s["lastError"].dump();
}

// A client that sends its next request (for another host, with that host's
// cookie) right behind the first: the first target gets its request, body
// and all, and nothing after it; the client gets one response, told
// "Connection: close", and the end.
TEST(http_forward, nothing_after_the_request_reaches_its_target) {
  const std::string next =
      "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nCookie: session=for-host-B\r\n\r\n";
  struct Case {
    std::string name;
    std::string fields;  // of the first request, after its Host field
    std::string body;
  };
  const Case cases[] = {
      {"no body", "", ""},
      {"a length", "Content-Length: 11\r\n", "hello world"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config()));
    const std::string host = "127.0.0.1:";
    // The head the origin gets is the client's, but for the request line and
    // Connection: wait for it and the body, then answer.
    const std::string sent_head = "POST http://" + host + "PORT/form HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n";
    const std::string origin_head =
        "POST /form HTTP/1.1\r\nHost: " + host + "PORT\r\n" + c.fields + "Connection: close\r\n\r\n";
    Origin a("a", origin_head.size() + c.body.size());
    const std::string port = std::to_string(a.port());
    auto with_port = [&](std::string s) { return s.replace(s.find("PORT"), 4, port); };

    Fd client = connect_loopback(proxy);
    ASSERT_TRUE(send_all(client, with_port(sent_head) + c.body + next)) << c.name;
    bool closed = false;
    const std::string response = text(recv_to_eof(client, &closed));
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nfrom a") << c.name;
    client.reset();

    ASSERT_TRUE(eventually([&] { return a.received().size() == 1; })) << c.name;
    EXPECT_EQ(a.received()[0], with_port(origin_head) + c.body) << c.name;
    ASSERT_TRUE(eventually([&] { return engine.stats()["active"] == 0; })) << c.name;
    const auto s = engine.stats();
    EXPECT_EQ(s["failures"], 0) << c.name << ": " << s["lastError"].dump();
  }
}

// Framing that the target could read otherwise is refused before any
// connection to it: 400 for the client, the reason in lastError.
TEST(http_forward, conflicting_framing_is_refused) {
  Origin a("a", 1);
  EngineProcess engine;
  const auto proxy = port_of(engine.start(loopback_config()));
  Fd client = connect_loopback(proxy);
  ASSERT_TRUE(send_all(client, "POST http://127.0.0.1:" + std::to_string(a.port()) +
                                   "/ HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  EXPECT_EQ(text(recv_to_eof(client)), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; }));
  EXPECT_EQ(engine.stats()["lastError"], "bad request framing: Content-Length together with Transfer-Encoding");
  EXPECT_TRUE(a.received().empty());
}

// A response the client could not be told about is refused with 502; a
// chunked body that breaks off is the end of the request, and the target's
// answer still reaches the client.
TEST(http_forward, what_cannot_be_passed_on_ends_with_its_reason) {
  struct Case {
    std::string name;
    std::string request_tail;  // behind the request line
    std::string answer;        // the target's
    std::string client_gets;
    std::string last_error;
  };
  const Case cases[] = {
      {"not HTTP", "\r\n", "SSH-2.0-x\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
       "bad response from the target"},
      {"closed before a head", "\r\n", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
       "bad response from the target: it closed before a whole response head"},
      {"a chunk longer than its size", "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", "",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "bad chunked body: chunk data longer than its size"},
  };
  for (const auto& c : cases) {
    ScriptedServer target([&](Fd& conn) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto b = recv_exact(conn, 1);
        if (b.empty()) return;
        head += text(b);
      }
      send_all(conn, c.answer);
      ::shutdown(conn.get(), SHUT_WR);
      recv_to_eof(conn);
    });
    EngineProcess engine;
    const auto proxy = port_of(engine.start(loopback_config()));
    Fd client = connect_loopback(proxy);
    ASSERT_TRUE(
        send_all(client, "POST http://127.0.0.1:" + std::to_string(target.port()) + "/ HTTP/1.1\r\n" + c.request_tail));
    EXPECT_EQ(text(recv_to_eof(client)), c.client_gets) << c.name;
    ASSERT_TRUE(eventually([&] { return engine.stats()["failures"] == 1; })) << c.name;
    EXPECT_EQ(engine.stats()["lastError"], c.last_error) << c.name;
  }
}

}  // namespace
