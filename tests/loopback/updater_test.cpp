// The updater against a real HTTPS server on 127.0.0.1 with a test CA, and
// packages signed by the minisign tool with keys made for this run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/environment.hpp"
#include "support/test_signer.hpp"
#include "support/test_ustar.hpp"
#include "updater/updater.hpp"

namespace halvane::updater {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Returns the whole file, byte for byte. A file that cannot be opened gives an empty string rather
// than an error, so it is the caller's comparison with the expected content that shows it is
// missing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file. The stream is a temporary, so it is flushed and closed at the end
// of the statement, and a command started next reads the full content. The parent directory must
// exist already.
void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// Runs one command through the shell with its output dropped. ASSERT_EQ leaves only this function:
// the failure is recorded, but the caller goes on to its next step. The added redirections bind to
// the last command of a line, so pass a single command at a time. Arguments are not quoted here.
void sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// cut: the connection drops mid-body. overlong: the body runs on past its
// Content-Length. huge: Content-Length 2^62 and a body that runs on. endless:
// chunked, with no end. Bodies that run on stop at 64 MiB or when the client leaves.
enum class Framing { length, chunked, cut, overlong, huge, endless };

// What the server answers for one path. The constructor is not explicit and has defaults, so
// tables can write {204}, {500, "oops"} or {302, "", Framing::length, "/other"} where a Reply is
// expected.
struct Reply {
  Reply(unsigned s = 200, std::string b = {}, Framing f = Framing::length, std::string l = {})
      : status(s), body(std::move(b)), framing(f), location(std::move(l)) {}
  unsigned status;
  std::string body;
  Framing framing;
  std::string location;
};

// One response per connection, from a table of paths.
class TlsServer {
 public:
  // Port 0 lets the kernel pick a free port, which is stored before the thread starts and never
  // changes, so url() reads it without the lock. The acceptor is listening once constructed, so
  // clients may connect before the thread runs. The accept loop is spawned first because io_.run()
  // returns at once when it has no work.
  TlsServer(const fs::path& cert, const fs::path& key)
      : ctx_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for open connections. The join must come before the
  // members go: the thread uses them, and destroying a thread that is still joinable ends the
  // program.
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Adds or replaces a route while the server is running. Each request copies its reply under the
  // same lock, so a change counts from the next request on and leaves a response already being
  // sent as it was.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // Requests seen for a path, including those answered with 404. Looking up an unknown path
  // inserts a zero, which is why this is not const. Tests compare the count before and after a
  // step to show that nothing was fetched.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  // Runs on the server's single thread. Every connection gets a coroutine of its own, so a long
  // body does not hold up the next accept. Any accept error ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Handles one request on one connection: handshake, read the head, look up the path, write the
  // reply as its framing asks. Errors arrive as values through as_tuple, and each early return
  // closes the socket by destroying the stream.
  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    ssl::stream<tcp::socket> s(std::move(socket), ctx_);
    // A client that rejects the certificate breaks off here, before any request is read, so it
    // does not show up in hits_.
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, tok); ec) co_return;
    std::string request;
    if (auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", tok); ec) {
      co_return;
    }
    auto sp = request.find(' ');
    // The path lies between the first two spaces. For "GET /pkg/good.tar HTTP/1.1" sp is 3 and the
    // next space is at 17, so 17 - 3 - 1 = 13 characters are taken from index 4: "/pkg/good.tar".
    std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    // The answer for a path nobody registered. The "missing package" case relies on this 404.
    Reply r{404, "no such path"};
    {
      // The reply is copied out and the lock released at the end of this block. Holding it across
      // a co_await would block set() and hits() in the test thread for as long as the client takes
      // to read.
      std::lock_guard lock(mutex_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Test\r\nConnection: close\r\n";
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    // A 204 response has no body, so the head ends here without a Content-Length or a
    // Transfer-Encoding.
    if (r.status == 204) {
      out += "\r\n";
    } else if (r.framing == Framing::overlong || r.framing == Framing::huge || r.framing == Framing::endless) {
      // run_on sends the head itself and closes the connection its own way, so nothing below may
      // run after it.
      co_await run_on(s, out, r);
      co_return;
    } else if (r.framing == Framing::chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // The step is larger than a third of the body, so there are at most three chunks: 10 bytes
      // give a step of 4 and pieces of 4, 4 and 2. An empty body skips the loop and sends just the
      // closing chunk.
      for (std::size_t at = 0, step = r.body.size() / 3 + 1; at < r.body.size(); at += step) {
        auto piece = r.body.substr(at, step);
        std::ostringstream size;
        // Chunk sizes are hexadecimal on the wire: a piece of 26 bytes is announced as 1a.
        size << std::hex << piece.size();
        out += size.str() + "\r\n" + piece + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      // The full length is announced even for a cut reply, of which only half is sent: a 10-byte
      // body says 10 and delivers 5. That gap is what lets the client notice the loss.
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      out += r.framing == Framing::cut ? r.body.substr(0, r.body.size() / 2) : r.body;
    }
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tok); ec) co_return;
    // No TLS shutdown is sent on this path. The client then sees the TCP stream end without a
    // close_notify, which is the "stream truncated" error the "connection cut" case expects.
    if (r.framing == Framing::cut) {
      s.lowest_layer().close();  // the connection drops mid-body
      co_return;
    }
    // Ends the TLS session properly, so the client can tell a finished response from a dropped
    // connection. The result is ignored because the client may already have gone.
    co_await s.async_shutdown(tok);
  }

  // Sends the bodies that do not stop where they should. The stream is taken by reference, which
  // holds because serve() awaits this call and keeps the stream alive meanwhile. The head is a
  // copy, extended here.
  asio::awaitable<void> run_on(ssl::stream<tcp::socket>& s, std::string head, const Reply& r) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    const bool chunked = r.framing == Framing::endless;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
    } else {
      // An overlong reply announces its true size and sends the real body first, so everything
      // after it is surplus. A huge one sends the same bytes but announces 2^62. The endless form
      // above sends no part of r.body.
      head += "Content-Length: " +
              (r.framing == Framing::huge ? std::string("4611686018427387904") : std::to_string(r.body.size())) +
              "\r\n\r\n" + r.body;
    }
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), tok); ec) co_return;
    std::string junk(1 << 16, 'j');
    // 0x10000 is 65536, the size of the junk, so each write is one complete chunk of 7 + 65536 + 2
    // bytes. The closing zero chunk is never sent.
    if (chunked) junk = "10000\r\n" + junk + "\r\n";
    // Bounds the work if the client keeps reading: 64 MiB takes 1024 writes of 65536 bytes. A
    // client that leaves makes a write fail, and the loop ends earlier.
    for (std::size_t sent = 0; sent < (std::size_t{64} << 20); sent += junk.size()) {
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(junk), tok); ec) co_return;
    }
    s.lowest_layer().close();
  }

  // Declared first because the acceptor is built on it, and members are constructed in the order
  // of declaration.
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards routes_ and hits_, which the test thread and the server thread both use. The port needs
  // no lock, being fixed before the thread starts.
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
};

// The program in the good package. It writes its argument count and one environment variable to
// the file named by another, so a test can see that it really ran, with what arguments, and that
// the environment was passed on.
const char* const new_program =
    "#!/bin/sh\nprintf 'args=%s token=%s\\n' \"$#\" \"$HALVANE_TEST_TOKEN\" > \"$HALVANE_TEST_MARKER\"\n";

// The trusted comment a release signature carries.
std::string stamp(const std::string& version, const std::string& platform = "linux-x86_64") {
  // stamp("0.2.0") gives "product:halvane version:0.2.0 platform:linux-x86_64". The text is put
  // between single quotes on a command line later, so neither argument may contain one.
  return "product:halvane version:" + version + " platform:" + platform;
}

// Everything made once per run: CA and certificates, servers, key pairs, packages.
struct World {
  fs::path dir;
  std::unique_ptr<TlsServer> server, wrong_name, untrusted;
  // pubkey is the whole public key file in base64, comment line included. The key ids are kept as
  // text, to build the expected error messages.
  std::string pubkey, key_id, other_key_id;
  std::map<std::string, std::string> files;  // name → content, for packages and signatures

  // The order of the steps matters: CAs before the certificates they sign, certificates before the
  // servers that load them, key pairs and archives before the signatures. A failed command does
  // not stop the constructor; SetUp() looks for the result instead.
  World() {
    char t[] = "/tmp/halvane-updater-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    dir = mkdtemp(t);
    const std::string d = dir.string();
    // -nodes leaves the private key unencrypted, so that the server can load it without a
    // passphrase.
    auto ec_key = [&](const std::string& name) {
      return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name + ".key";
    };
    for (std::string ca : {"ca", "rogue"}) {
      // Both CAs are made alike, but only ca.pem is ever handed to the updater as trusted. Without
      // CA:TRUE and keyCertSign, certificates signed by them would fail verification for a reason
      // the tests are not about.
      sh("openssl req -x509 -new " + ec_key(ca) + " -out " + d + "/" + ca + ".pem -days 2 -subj /CN=" + ca +
         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    }
    // Makes a server certificate signed by the named CA. The host check goes by the
    // subjectAltName, not by the CN. It is supplied through an extension file because signing a
    // request with openssl x509 does not by itself carry extensions over from the request.
    auto leaf = [&](const std::string& name, const std::string& san, const std::string& ca) {
      write(dir / (name + ".ext"), "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
      sh("openssl req -new " + ec_key(name) + " -out " + d + "/" + name + ".csr -subj /CN=" + name);
      sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca +
         ".key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    };
    leaf("server", "IP:127.0.0.1", "ca");
    leaf("wrong-name", "DNS:elsewhere.test", "ca");
    leaf("untrusted", "IP:127.0.0.1", "rogue");
    server = std::make_unique<TlsServer>(dir / "server.pem", dir / "server.key");
    wrong_name = std::make_unique<TlsServer>(dir / "wrong-name.pem", dir / "wrong-name.key");
    untrusted = std::make_unique<TlsServer>(dir / "untrusted.pem", dir / "untrusted.key");

    // -W makes the secret keys without a password, so the signing commands below run unattended.
    for (std::string k : {"k", "other"}) sh("minisign -G -W -p " + d + "/" + k + ".pub -s " + d + "/" + k + ".key");
    pubkey = test::base64(read(dir / "k.pub"));
    // The key id is the last word of the first line of a minisign public key file. If the file is
    // missing, the line is empty, rfind returns npos, npos + 1 wraps to 0 and the id is "", which
    // is what SetUp() checks for.
    auto id_of = [&](const std::string& k) {
      std::string first = read(dir / (k + ".pub"));
      first = first.substr(0, first.find('\n'));
      return first.substr(first.rfind(' ') + 1);
    };
    key_id = id_of("k");
    other_key_id = id_of("other");

    // The new version: a program that reports how it was started, a library and its link.
    fs::create_directories(dir / "new/bin");
    fs::create_directories(dir / "new/lib");
    write(dir / "new/bin/halvane", new_program);
    fs::permissions(dir / "new/bin/halvane", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    // A fresh installation in SetUp() says "old" here, so reading VERSION tells which tree is in
    // place.
    write(dir / "new/VERSION", "new");
    std::string lib(200000, '\0');
    // The content has to be large enough for the download to come in several pieces. i * 31 alone
    // would repeat every 256 bytes; i / 977 shifts the pattern by one every 977 bytes, so a
    // misplaced piece changes the content.
    for (std::size_t i = 0; i < lib.size(); ++i) lib[i] = static_cast<char>(i * 31 + i / 977);
    write(dir / "new/lib/libdemo.so.1", lib);
    fs::create_symlink("libdemo.so.1", dir / "new/lib/libdemo.so");
    sh("tar --format=ustar -C " + d + "/new -cf " + d + "/good.tar .");
    // Must follow good.tar: the same tree without its program becomes nobin.tar, which is
    // otherwise a well-formed package.
    fs::remove_all(dir / "new/bin");
    sh("tar --format=ustar -C " + d + "/new -cf " + d + "/nobin.tar .");
    // Holds a valid program as well, so the one reason to refuse this archive is the entry that
    // points outside the tree.
    write(dir / "evil.tar", test::Ustar().file("bin/halvane", new_program, 0755).file("../evil", "x").finish());
    write(dir / "decoy.tar", "not the package");

    // Signs a file and keeps the signature text in files under the name given by `as`. The comment
    // becomes minisign's trusted comment, which is covered by a second, global signature. The -l
    // flag used for good.Ed selects the older signature format.
    auto sign = [&](const std::string& file, const std::string& as, const std::string& key, const char* flags,
                    const std::string& comment = stamp("0.2.0")) {
      sh("minisign -S " + std::string(flags) + " -s " + d + "/" + key + ".key -m " + d + "/" + file + " -x " + d + "/" +
         as + " -t '" + comment + "'");
      files[as] = read(dir / as);
    };
    sign("good.tar", "good.ED", "k", "");
    sign("good.tar", "good.Ed", "k", "-l");
    sign("good.tar", "good.other", "other", "");
    // These four sign the same bytes with the trusted key and differ only in the trusted comment,
    // so a refusal can come from nothing but what the comment says.
    sign("good.tar", "good.for-0.0.1", "k", "", stamp("0.0.1"));
    sign("good.tar", "good.for-0.3.0", "k", "", stamp("0.3.0"));
    sign("good.tar", "good.for-aarch64", "k", "", stamp("0.2.0", "linux-aarch64"));
    sign("good.tar", "good.free-text", "k", "", "halvane 0.2.0");
    sign("nobin.tar", "nobin.ED", "k", "");
    sign("evil.tar", "evil.ED", "k", "");
    sign("decoy.tar", "decoy.ED", "k", "");
    std::string tampered = files["good.ED"];
    // The leading newline keeps the search from matching "untrusted comment: " on the first line,
    // and the + 1 steps over it. Only the text of that line is replaced. The package signature
    // still matches, while the global signature over the comment no longer does.
    auto line3 = tampered.find("\ntrusted comment: ") + 1;
    tampered.replace(line3, tampered.find('\n', line3) - line3, "trusted comment: " + stamp("9.9.9"));
    files["good.tampered"] = tampered;
    // The archives are kept in memory, so a test can serve them whole or cut short. decoy.tar is
    // left out because only its signature is used.
    for (std::string tar : {"good.tar", "nobin.tar", "evil.tar"}) files[tar] = read(dir / tar);
  }
  ~World() { fs::remove_all(dir); }

  // The signature as a manifest carries it: the entire minisign file in base64. An unknown name
  // throws from at(), so a misspelt one cannot pass for an empty signature.
  std::string sig(const std::string& name) { return test::base64(files.at(name)); }
};

// Shared by the whole suite, since keys, certificates and archives take many external commands to
// make. Routes and hit counts therefore outlive a test: each test sets the routes it needs, and
// compares counts instead of expecting absolute ones.
World* world = nullptr;

// Gives each test a newly made prefix with an old version installed in it, and an io_context that
// run() drives until the operation is finished. Tests may wreck the prefix freely, but not the
// shared world.
class UpdaterLoopback : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    // An empty id means that minisign failed while the world was built. Stopping here gives one
    // clear reason in place of many odd signature errors.
    ASSERT_NE(world->key_id, "");
    char t[] = "/tmp/halvane-install-XXXXXX";
    prefix = mkdtemp(t);
    parent = prefix / "lib";
    root = parent / "halvane";  // the installed layout
    fs::create_directories(root / "bin");
    // The old program exits with 3, so a restart that ran it by mistake could be told from the new
    // program, which ends with 0.
    write(root / "bin/halvane", "#!/bin/sh\nexit 3\n");
    fs::permissions(root / "bin/halvane", fs::perms::owner_all);
    write(root / "VERSION", "old");
  }
  void TearDown() override { fs::remove_all(prefix); }

  // The running version is 0.1.0, so the 0.2.0 packages count as newer. The values go by position
  // and must keep the order of the fields in Settings. Tests change single fields on the copy they
  // get.
  Settings settings(const std::string& endpoint) const {
    return Settings{endpoint, world->pubkey, "0.1.0", "linux-x86_64", root, world->dir / "ca.pem"};
  }

  // The names in the folder around the installation, hidden ones and the installation itself
  // included. After a clean run that is just "halvane"; a forgotten staging directory would add a
  // name.
  std::set<std::string> beside_root() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(parent)) names.insert(e.path().filename());
    return names;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // An optional lets T do without a default constructor. The lambda may capture by reference
    // because this function does not return before io.run() has finished. An exception from the
    // operation is rethrown in the completion handler and so leaves through io.run() into the
    // test.
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // After run() has returned for lack of work, the context counts as stopped and a further run()
    // would return at once, leaving `out` empty. Each call therefore restarts it first.
    io.restart();
    io.run();
    return std::move(*out);
  }

  // Turns the outcome of a check into one string, so that tables can compare it: "error: ..." for
  // a failure, "none" when there is nothing newer, else the fields of the update with "-" for an
  // absent one. Each call uses a new Updater.
  std::string check(const std::string& endpoint) {
    Updater updater(io.get_executor(), settings(endpoint));
    auto r = run(updater.check());
    if (!r) return "error: " + r.error_text();
    if (!*r) return "none";
    const Update& u = **r;
    return u.version + " notes=" + u.body.value_or("-") + " date=" + u.date.value_or("-") + " url=" + u.url +
           " sig=" + u.signature;
  }

  // The old version still in place, and nothing left beside it.
  void expect_untouched(const std::string& name) {
    EXPECT_EQ(read(root / "VERSION"), "old") << name;
    EXPECT_EQ(beside_root(), std::set<std::string>{"halvane"}) << name;
  }

  asio::io_context io;
  fs::path prefix, parent, root;
};

TEST_F(UpdaterLoopback, manifest_table) {
  const std::string invalid = "error: Could not fetch a valid release JSON from the remote";
  const std::string status = "error: update endpoint did not respond with a successful status code";
  // `extra` goes in just before the closing brace and must start with a comma, as in ,"url":"u".
  auto newer = [](const std::string& extra) {
    return R"({"version":"0.2.0","notes":"Faster.","pub_date":"2026-03-01T10:00:00Z")" + extra + "}";
  };
  // The running version is 0.1.0. Pre-releases sort as in semantic versioning: 0.1.0-rc.2 is below
  // it and gives "none", 0.1.1-beta.1 is above it and is offered. That case also shows "name"
  // accepted in place of "version", and newer-platforms shows the "-tar" entry winning over the
  // plain one.
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"no-content", {204}, "none"},
      {"server-error", {500, "oops"}, status},
      {"not-found", {404, "gone"}, status},
      {"not-json", {200, "<html>hello</html>"}, invalid},
      {"no-version", {200, R"({"url":"u","signature":"s"})"}, invalid},
      {"bad-pub-date",
       {200, R"({"version":"0.2.0","pub_date":"last tuesday","url":"u","signature":"s"})"},
       "error: the `pub_date` field is not an RFC 3339 date-time: last tuesday"},
      {"missing-platform",
       {200, newer(R"(,"platforms":{"windows-x86_64":{"url":"u","signature":"s"}})")},
       "error: the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"platform-without-url",
       {200, newer(R"(,"platforms":{"linux-x86_64":{"signature":"s"}})")},
       "error: the `url` field was not set on the updater response"},
      {"platform-without-signature",
       {200, newer(R"(,"platforms":{"linux-x86_64-tar":{"url":"u"}})")},
       "error: the `signature` field was not set on the updater response"},
      {"top-without-url",
       {200, newer(R"(,"signature":"s")")},
       "error: the `url` field was not set on the updater response"},
      {"top-without-signature",
       {200, newer(R"(,"url":"u")")},
       "error: the `signature` field was not set on the updater response"},
      {"older", {200, R"({"version":"0.0.9","url":"u","signature":"s"})"}, "none"},
      {"equal", {200, R"({"version":"0.1.0","url":"u","signature":"s"})"}, "none"},
      {"pre-release-below", {200, R"({"version":"0.1.0-rc.2","url":"u","signature":"s"})"}, "none"},
      {"pre-release-above",
       {200, R"({"name":"0.1.1-beta.1","url":"u","signature":"s"})"},
       "0.1.1-beta.1 notes=- date=- url=u sig=s"},
      {"newer-top-level",
       {200, newer(R"(,"url":"u","signature":"s")")},
       "0.2.0 notes=Faster. date=2026-03-01T10:00:00Z url=u sig=s"},
      {"newer-platforms",
       {200, newer(R"(,"platforms":{"linux-x86_64":{"url":"plain","signature":"s1"},
                                   "linux-x86_64-tar":{"url":"tar","signature":"s2"}})")},
       "0.2.0 notes=Faster. date=2026-03-01T10:00:00Z url=tar sig=s2"},
      {"chunked",
       {200, newer(R"(,"url":"u","signature":"s")"), Framing::chunked},
       "0.2.0 notes=Faster. date=2026-03-01T10:00:00Z url=u sig=s"},
      {"redirected",
       {302, "", Framing::length, "/newer-top-level/updates/latest.json"},
       "0.2.0 notes=Faster. date=2026-03-01T10:00:00Z url=u sig=s"},
  };
  // All routes are set before the first check, so the redirected case finds its target, the path
  // of newer-top-level, whatever the order of the table.
  for (const auto& c : cases) {
    world->server->set("/" + std::string(c.name) + "/updates/latest.json", c.reply);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(check(world->server->url("/" + std::string(c.name) + "/updates/latest.json")), c.want) << c.name;
  }
}

TEST_F(UpdaterLoopback, check_refuses_unverified_servers_and_bad_redirects) {
  const std::string path = "/updates/latest.json";
  const Reply newer{200, R"({"version":"0.2.0","url":"u","signature":"s"})"};
  // Both servers hold a manifest that would be offered, so a refusal can only come from the TLS
  // handshake.
  world->wrong_name->set(path, newer);
  world->untrusted->set(path, newer);
  auto authority = [](const std::string& url) { return url.substr(8, url.find('/', 8) - 8); };

  std::string url = world->untrusted->url(path);
  EXPECT_EQ(check(url),
            "error: TLS handshake with " + authority(url) + " failed: certificate verify failed (SSL routines)");
  url = world->wrong_name->url(path);
  EXPECT_EQ(check(url),
            "error: TLS handshake with " + authority(url) + " failed: certificate verify failed (SSL routines)");

  // The system store only: SSL_CERT_FILE naming the test CA does not make it trusted.
  {
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", (world->dir / "ca.pem").string());
    env.set("SSL_CERT_DIR", world->dir.string());
    Settings system_roots = settings(world->server->url(path));
    // With no CA file the updater has the system store alone to go by. The handshake has to fail
    // before a request is made, so it does not matter that the path gets its route only after this
    // block.
    system_roots.ca_file.reset();
    Updater updater(io.get_executor(), system_roots);
    auto r = run(updater.check());
    url = world->server->url(path);
    EXPECT_EQ(r.ok() ? "ok" : r.error_text(),
              "TLS handshake with " + authority(url) + " failed: certificate verify failed (SSL routines)");
  }
  world->server->set(path, newer);
  EXPECT_EQ(check(world->server->url(path)), "0.2.0 notes=- date=- url=u sig=s");  // the CA named explicitly

  std::uint16_t closed;
  {
    // Finds a port with no listener: the kernel assigns a free one, and closing the acceptor at
    // the end of the block makes later connections to it be refused.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  EXPECT_EQ(check("https://127.0.0.1:" + std::to_string(closed) + path),
            "error: cannot connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused");

  world->server->set("/plain/updates/latest.json", {301, "", Framing::length, "http://127.0.0.1/x.json"});
  url = world->server->url("/plain/updates/latest.json");
  EXPECT_EQ(check(url), "error: refusing the redirect from " + url + ": not an https URL: http://127.0.0.1/x.json");
  // The reply redirects to its own path, so only a limit on the number of redirects can end the
  // check. The error names the URL the check started from.
  world->server->set("/loop/updates/latest.json", {307, "", Framing::length, "/loop/updates/latest.json"});
  url = world->server->url("/loop/updates/latest.json");
  EXPECT_EQ(check(url), "error: too many redirects from " + url);
}

using Events = std::vector<ProgressEvent>;

// Leaves the progress events out, because their number depends on how the data happens to arrive.
// A 1000-byte download reads "Started(1000) Finished", and one without an announced length
// "Started(?) Finished".
std::string describe(const Events& events) {
  std::string s;
  for (auto& e : events) {
    if (e.kind == ProgressEvent::Kind::started) {
      s += "Started(" + (e.content_length ? std::to_string(*e.content_length) : std::string("?")) + ") ";
    } else if (e.kind == ProgressEvent::Kind::finished) {
      s += "Finished";
    }
  }
  return s;
}

// Adds up the reported pieces. However the download was split, the sum must equal the size of the
// package.
std::uint64_t progress_sum(const Events& events) {
  std::uint64_t n = 0;
  for (auto& e : events) n += e.kind == ProgressEvent::Kind::progress ? e.chunk_length : 0;
  return n;
}

TEST_F(UpdaterLoopback, checked_update_installs_and_restarts_into_the_new_version) {
  const std::string& package = world->files.at("good.tar");
  world->server->set("/pkg/good.tar", {200, package});
  // The manifest is put together here because the package URL contains a port known only at run
  // time.
  world->server->set(
      "/release/updates/latest.json",
      {200, R"({"version":"0.2.0","platforms":{"linux-x86_64-tar":{"url":")" + world->server->url("/pkg/good.tar") +
                R"(","signature":")" + world->sig("good.ED") + R"("}}})"});
  Updater updater(io.get_executor(), settings(world->server->url("/release/updates/latest.json")));
  auto offered = run(updater.check());
  ASSERT_TRUE(offered.ok() && *offered) << offered.error_text();

  Events events;
  auto installed = run(updater.download_and_install(**offered, [&](const ProgressEvent& e) { events.push_back(e); }));
  ASSERT_TRUE(installed.ok()) << installed.error_text();

  EXPECT_EQ(describe(events), "Started(" + std::to_string(package.size()) + ") Finished");
  // describe() skips progress events, so the line above cannot show where they fall. These two
  // checks do: started comes before all of them and finished after.
  EXPECT_EQ(events.front().kind, ProgressEvent::Kind::started);
  EXPECT_EQ(events.back().kind, ProgressEvent::Kind::finished);
  EXPECT_GE(events.size(), 4u);  // the package arrives in several pieces
  EXPECT_EQ(progress_sum(events), package.size());

  EXPECT_EQ(read(root / "VERSION"), "new");
  // The link must still be a link with its relative target, not a copy of the library.
  EXPECT_EQ(fs::read_symlink(root / "lib/libdemo.so"), "libdemo.so.1");
  std::set<std::string> beside;
  for (auto& e : fs::directory_iterator(parent)) beside.insert(e.path().filename());
  EXPECT_EQ(beside, std::set<std::string>{"halvane"});

  // The restart replaces a child process with the installed program.
  fs::path marker = parent / "marker";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child only. The new program can see them only if the restart hands the
    // environment on.
    setenv("HALVANE_TEST_MARKER", marker.c_str(), 1);
    setenv("HALVANE_TEST_TOKEN", "from-the-old-process", 1);
    auto r = updater.restart();
    // Reached only if restart() returns, that is, if it failed; on success the process has become
    // the new program. The codes 100 and 101 differ from the 0 of the new program and the 3 of the
    // old. _exit skips the exit handlers and buffered output copied from the parent.
    _exit(r ? 101 : 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(marker), "args=0 token=from-the-old-process\n");
}

// What update_install takes: the update the last check that succeeded found.
TEST_F(UpdaterLoopback, the_last_successful_check_is_the_offer) {
  const std::string path = "/offer/updates/latest.json";
  // One Updater serves the whole test because the offer is kept in the object. The check() helper
  // would make a new one each time and lose it.
  Updater updater(io.get_executor(), settings(world->server->url(path)));
  EXPECT_FALSE(updater.offered());
  world->server->set(path, {200, R"({"version":"0.2.0","url":"u","signature":"s"})"});
  ASSERT_TRUE(run(updater.check()).ok());
  ASSERT_TRUE(updater.offered());
  EXPECT_EQ(updater.offered()->version, "0.2.0");
  world->server->set(path, {500, "broken"});
  EXPECT_FALSE(run(updater.check()).ok());
  ASSERT_TRUE(updater.offered());  // a failed check changes nothing
  EXPECT_EQ(updater.offered()->version, "0.2.0");
  // A 204 is a successful check that found nothing, so unlike the 500 before it, it clears the
  // offer.
  world->server->set(path, {204});
  ASSERT_TRUE(run(updater.check()).ok());
  EXPECT_FALSE(updater.offered());  // nothing newer any more
}

TEST_F(UpdaterLoopback, legacy_signature_and_unannounced_length) {
  const std::string& package = world->files.at("good.tar");
  world->server->set("/pkg/chunked.tar", {200, package, Framing::chunked});
  Updater updater(io.get_executor(), settings(world->server->url("/updates/latest.json")));
  Events events;
  auto r = run(updater.download_and_install(
      Update{"0.2.0", {}, {}, world->server->url("/pkg/chunked.tar"), world->sig("good.Ed")},
      [&](const ProgressEvent& e) { events.push_back(e); }));
  ASSERT_TRUE(r.ok()) << r.error_text();
  // A chunked reply announces no total, hence the question mark. The pieces are still reported and
  // must add up.
  EXPECT_EQ(describe(events), "Started(?) Finished");
  EXPECT_EQ(progress_sum(events), package.size());
  EXPECT_EQ(read(root / "VERSION"), "new");
}

TEST_F(UpdaterLoopback, bad_packages_are_never_installed) {
  const std::string& good = world->files.at("good.tar");
  world->server->set("/pkg/good.tar", {200, good});
  world->server->set("/pkg/truncated.tar", {200, good.substr(0, good.size() / 2)});
  world->server->set("/pkg/cut.tar", {200, good, Framing::cut});
  world->server->set("/pkg/nobin.tar", {200, world->files.at("nobin.tar")});
  world->server->set("/pkg/evil.tar", {200, world->files.at("evil.tar")});
  const std::string port = std::to_string(std::stoi(world->server->url("").substr(18)));
  // Two cases look alike but fail in different places. "truncated" is a complete response holding
  // half a package, which only the signature can reveal. "connection cut" announces the whole
  // package and stops halfway, which is already a download error.
  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    std::string want;
  } cases[] = {
      {"bad signature", "/pkg/good.tar", world->sig("decoy.ED"), "the update package does not match its signature"},
      {"other key", "/pkg/good.tar", world->sig("good.other"),
       "the update was signed with key " + world->other_key_id + ", not with the trusted key " + world->key_id},
      {"tampered trusted comment", "/pkg/good.tar", world->sig("good.tampered"),
       "the update signature's trusted comment does not match its global signature"},
      {"truncated", "/pkg/truncated.tar", world->sig("good.ED"), "the update package does not match its signature"},
      {"connection cut", "/pkg/cut.tar", world->sig("good.ED"),
       "cannot download the update package: cannot read the response from 127.0.0.1:" + port + ": stream truncated"},
      {"unsigned", "/pkg/good.tar", "", "the update signature is not a minisign signature"},
      {"escaping entry", "/pkg/evil.tar", world->sig("evil.ED"),
       "the update package entry ../evil escapes the install tree"},
      {"no program", "/pkg/nobin.tar", world->sig("nobin.ED"), "the update package has no executable bin/halvane"},
      {"missing package", "/pkg/none.tar", world->sig("good.ED"),
       "cannot download the update package: the server answered with status 404"},
      {"plain http", "http", world->sig("good.ED"),
       "cannot download the update package: not an https URL: http://127.0.0.1:" + port + "/pkg/good.tar"},
  };
  for (const auto& c : cases) {
    // "http" in the table is a marker, not a path: it stands for a plain http URL to the same port
    // and package, so that the scheme is the only thing wrong with it.
    std::string url = c.path == "http" ? "http://127.0.0.1:" + port + "/pkg/good.tar" : world->server->url(c.path);
    Updater updater(io.get_executor(), settings(world->server->url("/updates/latest.json")));
    // No callback is passed: progress reports are optional.
    auto r = run(updater.download_and_install(Update{"0.2.0", {}, {}, url, c.signature}, nullptr));
    EXPECT_EQ(r ? std::string("installed") : r.error_text(), c.want) << c.name;
    expect_untouched(c.name);
    EXPECT_FALSE(fs::exists(parent / "evil")) << c.name;
  }
}

TEST_F(UpdaterLoopback, a_signature_vouches_for_one_newer_release_only) {
  world->server->set("/pkg/good.tar", {200, world->files.at("good.tar")});
  // A manifest that offers 9.9.9 with a package validly signed for 0.0.1.
  world->server->set("/rollback/updates/latest.json",
                     {200, R"({"version":"9.9.9","url":")" + world->server->url("/pkg/good.tar") +
                               R"(","signature":")" + world->sig("good.for-0.0.1") + R"("})"});
  {
    Updater updater(io.get_executor(), settings(world->server->url("/rollback/updates/latest.json")));
    auto offered = run(updater.check());
    ASSERT_TRUE(offered.ok() && *offered) << offered.error_text();
    // The package and its signature are genuine and made with the trusted key. Only the version in
    // the trusted comment gives away that the manifest offers something else.
    auto r = run(updater.download_and_install(**offered, nullptr));
    EXPECT_EQ(r ? std::string("installed") : r.error_text(),
              "the update package is signed for version 0.0.1, not for the offered version 9.9.9");
    expect_untouched("rollback through the manifest");
  }

  // Package and key are the same throughout; the offered version and the trusted comment vary.
  // Where both say 0.0.1 they agree with each other, so that refusal has to come from the
  // comparison with the running 0.1.0.
  struct Case {
    const char* name;
    std::string offered;
    std::string signature;
    std::string want;
  } cases[] = {
      {"signed for an older version", "0.2.0", "good.for-0.0.1",
       "the update package is signed for version 0.0.1, not for the offered version 0.2.0"},
      {"offered and signed older", "0.0.1", "good.for-0.0.1",
       "the update package is signed for version 0.0.1, which is not newer than the running version 0.1.0"},
      {"signed for another version", "0.2.0", "good.for-0.3.0",
       "the update package is signed for version 0.3.0, not for the offered version 0.2.0"},
      {"signed for another platform", "0.2.0", "good.for-aarch64",
       "the update package is signed for platform linux-aarch64, not for this platform linux-x86_64"},
      {"trusted comment in the wrong form", "0.2.0", "good.free-text",
       "the update signature's trusted comment is not of the form "
       "`product:NAME version:VERSION platform:PLATFORM`: halvane 0.2.0"},
  };
  // Taken after the rollback case, so it covers the table alone. An unchanged count at the end
  // proves that the updater refuses on the signature before it asks for the package.
  const int downloads = world->server->hits("/pkg/good.tar");
  for (const auto& c : cases) {
    Updater updater(io.get_executor(), settings(world->server->url("/updates/latest.json")));
    auto r = run(updater.download_and_install(
        Update{c.offered, {}, {}, world->server->url("/pkg/good.tar"), world->sig(c.signature)}, nullptr));
    EXPECT_EQ(r ? std::string("installed") : r.error_text(), c.want) << c.name;
    expect_untouched(c.name);
  }
  EXPECT_EQ(world->server->hits("/pkg/good.tar"), downloads) << "a refused package was downloaded";
}

TEST_F(UpdaterLoopback, downloads_are_bounded) {
  const std::string& package = world->files.at("good.tar");
  world->server->set("/pkg/huge.tar", {200, package, Framing::huge});
  world->server->set("/pkg/endless.tar", {200, package, Framing::endless});
  world->server->set("/pkg/exact.tar", {200, package});
  const std::uint64_t size = package.size();
  // The first two limits can be checked against the announced length. The third reply announces
  // none, so its bytes must be counted as they come: 16 chunks of 65536 make exactly 1048576, and
  // whatever follows is over the limit.
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t limit;
    std::string want;
  } cases[] = {
      {"announced 2^62 bytes", "/pkg/huge.tar", default_package_limit,
       "the update package is 4611686018427387904 bytes, more than the limit of 536870912 bytes"},
      {"announced one byte too many", "/pkg/exact.tar", size - 1,
       "the update package is " + std::to_string(size) + " bytes, more than the limit of " + std::to_string(size - 1) +
           " bytes"},
      {"unannounced and endless", "/pkg/endless.tar", 1 << 20,
       "the update package is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Settings s = settings(world->server->url("/updates/latest.json"));
    s.package_limit = c.limit;
    Updater updater(io.get_executor(), s);
    Events events;
    auto r =
        run(updater.download_and_install(Update{"0.2.0", {}, {}, world->server->url(c.path), world->sig("good.ED")},
                                         [&](const ProgressEvent& e) { events.push_back(e); }));
    EXPECT_EQ(r ? std::string("installed") : r.error_text(), c.want) << c.name;
    // Data beyond the limit must not even be reported. Where the length was announced, the check
    // below goes further: the refusal comes before the started event.
    EXPECT_LE(progress_sum(events), c.limit) << c.name;
    if (c.path != "/pkg/endless.tar") {
      EXPECT_EQ(events.size(), 0u) << c.name << ": the download started";
    }
    expect_untouched(c.name);
  }

  // A body that runs on past its Content-Length is cut there: the package itself installs.
  world->server->set("/pkg/overlong.tar", {200, package, Framing::overlong});
  Settings s = settings(world->server->url("/updates/latest.json"));
  // The limit equals the package size, which shows that a package of exactly that size is allowed
  // and that the surplus bytes do not count towards it.
  s.package_limit = size;
  Updater updater(io.get_executor(), s);
  Events events;
  auto r = run(updater.download_and_install(
      Update{"0.2.0", {}, {}, world->server->url("/pkg/overlong.tar"), world->sig("good.ED")},
      [&](const ProgressEvent& e) { events.push_back(e); }));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(progress_sum(events), size);
  EXPECT_EQ(read(root / "VERSION"), "new");
  EXPECT_EQ(beside_root(), std::set<std::string>{"halvane"});
}

TEST_F(UpdaterLoopback, staging_left_by_a_dead_run_is_removed_at_the_next_check_or_install) {
  world->server->set("/none/updates/latest.json", {204});
  world->server->set("/pkg/good.tar", {200, world->files.at("good.tar")});
  // Imitates a run that died while unpacking. The directory has files and nested folders in it, so
  // it can only be removed recursively.
  auto left_by_a_dead_run = [&](const std::string& name) {
    fs::create_directories(parent / name / "tree/bin");
    write(parent / name / "package.tar", std::string(100000, 'p'));
    write(parent / name / "tree/bin/halvane", "half");
  };
  // Beside it, what is not the updater's own or still in use.
  fs::create_directories(parent / ".halvane.update-live01");
  // The lock marks the directory as in use. flock belongs to the open file description, so it also
  // conflicts with another open of the same directory in this process. It lasts while `live` is
  // open, which is until the test ends.
  UniqueFd live{::open((parent / ".halvane.update-live01").c_str(), O_RDONLY | O_DIRECTORY)};
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  // Near misses that must survive: a suffix of seven characters where dead01 has six, another
  // program's name, a name without the leading dot, and a plain file instead of a directory.
  fs::create_directories(parent / ".halvane.update-toolong");
  fs::create_directories(parent / ".other.update-dead01");
  fs::create_directories(parent / "halvane.update-dead01");
  write(parent / ".halvane.update-file01", "a file");
  fs::create_directories(parent / "elsewhere");
  write(parent / "elsewhere/keep", "keep");
  // A link with a matching name that leads to someone else's directory. Following it during the
  // cleanup would delete elsewhere/keep.
  fs::create_directory_symlink("elsewhere", parent / ".halvane.update-link01");
  std::set<std::string> kept = {"halvane",
                                ".halvane.update-live01",
                                ".halvane.update-toolong",
                                ".other.update-dead01",
                                "halvane.update-dead01",
                                ".halvane.update-file01",
                                "elsewhere",
                                ".halvane.update-link01"};
  if (::geteuid() == 0) {  // another user's directory, which only root can make here
    fs::create_directories(parent / ".halvane.update-other");
    ASSERT_EQ(::chown((parent / ".halvane.update-other").c_str(), 65534, 65534), 0);
    kept.insert(".halvane.update-other");
  }

  left_by_a_dead_run(".halvane.update-dead01");
  left_by_a_dead_run(".halvane.update-dead02");
  // The endpoint answers 204, so the cleanup has to happen even when a check finds no update.
  Updater updater(io.get_executor(), settings(world->server->url("/none/updates/latest.json")));
  auto none = run(updater.check());
  ASSERT_TRUE(none.ok()) << none.error_text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(beside_root(), kept) << "after a check";
  EXPECT_EQ(read(parent / "elsewhere/keep"), "keep");

  // The check has already removed the first two, so the install needs a leftover of its own to
  // clean up. Its own staging directory must be gone afterwards too.
  left_by_a_dead_run(".halvane.update-dead03");
  auto r = run(updater.download_and_install(
      Update{"0.2.0", {}, {}, world->server->url("/pkg/good.tar"), world->sig("good.ED")}, nullptr));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read(root / "VERSION"), "new");
  EXPECT_EQ(beside_root(), kept) << "after an install";
}

// Every entry under `top` with its type, mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mode is printed in decimal and holds both type and permissions: a regular file with 0644
    // is 33188.
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "-> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::string bytes = read(p);  // large ones by size and digest, so a difference stays readable
      // std::hash need only be consistent within one run of the program, which is enough here:
      // both snapshots are taken in the same test.
      what += bytes.size() <= 200
                  ? bytes
                  : std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
    }
    out[fs::relative(p, top).string()] = what;
  }
  return out;
}

// A prefix shared with other software, as ~/.local is.
void fill_shared_prefix(const fs::path& local) {
  for (const char* dir : {"bin", "lib/python3/site-packages", "share/applications", "state"}) {
    fs::create_directories(local / dir);
  }
  write(local / "bin/other-tool", "#!/bin/sh\necho other\n");
  fs::permissions(local / "bin/other-tool", fs::perms::owner_all);
  write(local / "lib/libother.so.1", std::string(5000, 'o'));
  fs::create_symlink("libother.so.1", local / "lib/libother.so");
  write(local / "lib/python3/site-packages/mod.py", "x = 1\n");
  write(local / "share/applications/other.desktop", "[Desktop Entry]\nName=Other\n");
  write(local / "state/kept", "the user's own");
  // The refusal in the second half of the next test is expected to name this file.
  write(local / ".hidden", "also the user's");
}

TEST_F(UpdaterLoopback, an_update_replaces_only_the_apps_own_tree) {
  world->server->set("/pkg/good.tar", {200, world->files.at("good.tar")});
  world->server->set("/shared/updates/latest.json",
                     {200, R"({"version":"0.2.0","url":")" + world->server->url("/pkg/good.tar") +
                               R"(","signature":")" + world->sig("good.ED") + R"("})"});
  const std::string endpoint = world->server->url("/shared/updates/latest.json");

  // The installed layout: PREFIX/bin/halvane links into PREFIX/lib/halvane.
  {
    fill_shared_prefix(prefix);
    fs::create_symlink("../lib/halvane/bin/halvane", prefix / "bin/halvane");
    auto before = snapshot(prefix);
    Settings s = settings(endpoint);
    // Starts from the link in bin, as a user would, and must arrive at the real tree, not at the
    // prefix that holds the link.
    s.install_root = installed_root_of(prefix / "bin/halvane");
    ASSERT_EQ(s.install_root, root);
    Updater updater(io.get_executor(), s);
    auto offered = run(updater.check());
    ASSERT_TRUE(offered.ok() && *offered) << offered.error_text();
    EXPECT_TRUE(updater.installable().ok()) << updater.installable().error_text();
    auto r = run(updater.download_and_install(**offered, nullptr));
    ASSERT_TRUE(r.ok()) << r.error_text();

    auto after = snapshot(prefix);
    EXPECT_EQ(read(root / "VERSION"), "new");
    EXPECT_EQ(read(prefix / "bin/halvane"), new_program);
    // The app's own tree is meant to change, so its entries are taken out of both snapshots before
    // the rest is compared.
    std::erase_if(before, [](auto& e) { return e.first.starts_with("lib/halvane"); });
    std::erase_if(after, [](auto& e) { return e.first.starts_with("lib/halvane"); });
    EXPECT_EQ(after, before) << "outside lib/halvane";
  }

  // A copy of the program at PREFIX/bin/halvane: its tree would be the whole prefix.
  {
    const fs::path home = prefix / "home";
    const fs::path local = home / ".local";
    fill_shared_prefix(local);
    write(home / ".profile", "the user's");
    // A real copy, not a link as in the first half, so there is nothing to follow back to
    // lib/halvane.
    fs::copy_file(root / "bin/halvane", local / "bin/halvane");
    auto before = snapshot(home);
    Settings s = settings(endpoint);
    s.install_root = installed_root_of(local / "bin/halvane");
    Updater updater(io.get_executor(), s);
    const std::string why = "this copy cannot update itself: " + (local / ".hidden").string() + " is not Halvane's own";

    auto offered = run(updater.check());  // still told about the release
    ASSERT_TRUE(offered.ok() && *offered) << offered.error_text();
    EXPECT_EQ((*offered)->version, "0.2.0");
    EXPECT_EQ(updater.installable() ? "installable" : updater.installable().error_text(), why);
    // The first half has already downloaded this package, so the count is compared with its
    // present value and not with zero.
    const int downloads = world->server->hits("/pkg/good.tar");
    auto r = run(updater.download_and_install(**offered, nullptr));
    EXPECT_EQ(r ? "installed" : r.error_text(), why);
    EXPECT_EQ(world->server->hits("/pkg/good.tar"), downloads) << "downloaded for a tree it may not replace";
    EXPECT_EQ(snapshot(home), before);
  }
}

// A folder of the app's own that gains others' files while the package downloads
// is no longer the app's alone when the swap comes.
TEST_F(UpdaterLoopback, the_swap_checks_the_tree_again) {
  world->server->set("/pkg/good.tar", {200, world->files.at("good.tar")});
  const fs::path opt = prefix / "opt";
  const fs::path own = opt / "halvane";
  // The folder holds nothing but the program, so the first installable() accepts it. The later
  // refusal is then due to what the callback adds.
  fs::create_directories(own / "bin");
  fs::copy_file(root / "bin/halvane", own / "bin/halvane");
  Settings s = settings(world->server->url("/updates/latest.json"));
  s.install_root = installed_root_of(own / "bin/halvane");
  Updater updater(io.get_executor(), s);
  ASSERT_TRUE(updater.installable().ok()) << updater.installable().error_text();

  auto r = run(updater.download_and_install(
      Update{"0.2.0", {}, {}, world->server->url("/pkg/good.tar"), world->sig("good.ED")}, [&](const ProgressEvent& e) {
        // Finished is reported before the new tree is swapped in, so files written in this
        // callback are there when the tree is checked again.
        if (e.kind != ProgressEvent::Kind::finished) return;
        fs::create_directories(own / "share");
        write(own / "share/notes", "someone else's");
      }));
  EXPECT_EQ(r ? "installed" : r.error_text(),
            "this copy cannot update itself: " + (own / "share").string() + " is not Halvane's own");
  // Both must survive the refusal: the old program, because no swap took place, and the foreign
  // file, because it was never the updater's to remove.
  EXPECT_EQ(read(own / "bin/halvane"), "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(read(own / "share/notes"), "someone else's");
  std::set<std::string> beside;
  for (auto& e : fs::directory_iterator(opt)) beside.insert(e.path().filename());
  EXPECT_EQ(beside, std::set<std::string>{"halvane"}) << "staging left behind";
}

// What installable() says when `read_only` is mounted read-only, in a child
// process with a mount namespace of its own; "skip: …" where none can be made.
std::string installable_with_read_only(const Settings& settings, const fs::path& read_only) {
  // The pipe brings the answer back. The mounts have to be made in a child, since a changed
  // namespace would stay with the test process for the rest of the run.
  int fds[2];
  if (::pipe(fds) != 0) return "skip: no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Never returns: it writes the answer and ends the child without running the exit handlers
    // inherited from the test. Code after a call to it is therefore reached only when the call was
    // not made.
    auto say = [&](const std::string& text) {
      (void)!::write(fds[1], text.data(), text.size());
      _exit(0);
    };
    // A mount namespace alone takes privileges. An ordinary user can get one together with a new
    // user namespace where the system permits that, so this is tried second.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      say("skip: no mount namespace: " + std::string(std::strerror(errno)));
    }
    // The order is needed. Making everything private keeps the mounts from spreading to the parent
    // namespace. Binding the folder onto itself turns it into a mount point, and only then can a
    // remount make that one folder read-only and leave the rest as it was.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      say("skip: cannot mount read-only: " + std::string(std::strerror(errno)));
    }
    // Only there to supply an executor to the constructor; installable() is an ordinary call and
    // nothing is run on it.
    asio::io_context child_io;
    Updater updater(child_io.get_executor(), settings);
    auto r = updater.installable();
    say(r ? "installable" : r.error_text());
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes once every write end is closed. The parent's copy was
  // closed just above, and the child's goes when it exits; with the parent's still open this loop
  // would never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST_F(UpdaterLoopback, a_tree_the_user_cannot_write_is_left_to_the_package_manager) {
  const Settings s = settings(world->server->url("/updates/latest.json"));
  const std::string from_packages = "Updates for this installation come from your package manager";
  const std::pair<const char*, fs::path> cases[] = {
      {"read-only prefix", prefix},
      {"read-only folder around the tree", parent},
      {"read-only tree", root},
  };
  for (const auto& [name, read_only] : cases) {
    const std::string got = installable_with_read_only(s, read_only);
    // Leaves the whole test and not just this case, so the checks after the loop are skipped as
    // well.
    if (got.starts_with("skip: ")) GTEST_SKIP() << got;
    EXPECT_EQ(got, from_packages) << name;
  }
  // The same tree, writable: a per-user install updates itself.
  Updater updater(io.get_executor(), s);
  EXPECT_TRUE(updater.installable().ok()) << updater.installable().error_text();
  // The counterpart to the table: a read-only mount somewhere else must not change the answer, so
  // the refusals above are due to where the mount was.
  EXPECT_EQ(installable_with_read_only(s, world->dir), "installable") << "an unrelated read-only folder";
}

TEST_F(UpdaterLoopback, restart_without_a_program_reports_it) {
  fs::remove(root / "bin/halvane");
  Updater updater(io.get_executor(), settings(world->server->url("/updates/latest.json")));
  // Called in the test process itself, unlike the earlier restart in a child. It can return only
  // because the program is gone; with the file in place it would replace the test run.
  auto r = updater.restart();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "cannot start " + (root / "bin/halvane").string() + ": No such file or directory");
}

}  // namespace
}  // namespace halvane::updater
