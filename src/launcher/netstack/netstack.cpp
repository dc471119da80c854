#include "launcher/netstack/netstack.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "launcher/netstack/checksum.hpp"
#include "launcher/netstack/dns.hpp"
#include "launcher/netstack/packet.hpp"
#include "launcher/netstack/socks.hpp"
// lwipopts.h declares the port's lock functions without C linkage of its own.
extern "C" {
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

namespace halvane::launcher {
namespace {

using Clock = std::chrono::steady_clock;
using packet::Bytes;
using packet::Endpoint;

// What a TUN device with IFF_VNET_HDR puts before each packet (struct
// virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include), in the
// machine's byte order.
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
// A header as the device is set to take it: larger ones (TUNSETVNETHDRSZ) end in bytes that stay 0.
struct VnetOut {
  VnetHeader h;
  std::uint8_t rest[16] = {};
};
constexpr std::uint8_t vnet_needs_csum = 1;  // vnet_needs_csum
constexpr std::uint8_t vnet_gso_none = 0;    // vnet_gso_none

// A flow waits this long at most for the engine's answer and the inside's handshake.
constexpr auto setup_limit = std::chrono::seconds(75);
// Relayed UDP flows held at once; the one idle longest goes first.
constexpr std::size_t udp_flow_limit = 512;
// Packets read from the TUN device before the sockets get their turn.
constexpr int tun_batch = 256;
constexpr std::uint64_t tun_tag = 0, wake_tag = 1, udp_bit = 1ull << 63;
// TCP segments between the inside and the stack. The library's own MSS
// (1460) would cost a system call and a wake-up per 1460 bytes; over the
// device a segment may be as large as its MTU. Two of this size fit in the
// window below, so one is in flight while the other is taken.
constexpr std::uint16_t segment_size = 61440;
// lwIP's compiled window is 64 KiB, announced with a scale of 1: the window
// may be held at twice that, each way.
constexpr std::uint32_t window = 2 * 0xffff;

// tcp_recved, but up to `window` where lwIP's own stops at its compiled 64 KiB.
void open_window(tcp_pcb* pcb, std::size_t n) {
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<std::size_t>(pcb->rcv_wnd + n, window));
  if (tcp_update_rcv_ann_wnd(pcb) >= 0xffff / 4) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// A full segment is read straight into a pbuf; one up to `small_packet` is
// copied into a pbuf of its own size, and one past `large_packet` is put
// together from the scratch buffer.
constexpr std::uint16_t small_packet = 2048;
constexpr std::uint16_t large_packet = segment_size + 128;

// lwIP is one stack per process, driven by its own thread for timers; every
// call into it and all state its callbacks touch is guarded by its core lock.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Threads the stack starts take no signals: the process that runs the stack decides who handles them.
template <class F>
std::thread thread_without_signals(F f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::move(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

void start_lwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    // lwIP allocates each segment from the heap and frees it once it is
    // acknowledged. Trimming the heap's top as that happens gave its pages
    // back only to fault them in again for the next segment (a tenth of a
    // download's time); the stack trims the heap itself once idle (sweep).
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    std::promise<void> ready;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ready.get_future().wait();
  });
}

Endpoint endpoint_of(const ip_addr_t& ip, std::uint16_t port) {
  Endpoint e;
  e.port = port;
  if (IP_IS_V6_VAL(ip)) {
    e.address.v6 = true;
    std::memcpy(e.address.bytes.data(), ip_2_ip6(&ip)->addr, 16);
  } else {
    std::memcpy(e.address.bytes.data(), &ip_2_ip4(&ip)->addr, 4);
  }
  return e;
}

// Multicast, broadcast and link-local destinations have no host beyond the device to reach.
bool beyond_reach(const packet::Address& a) {
  if (a.v6) return a.bytes[0] == 0xff || (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
  return a.bytes[0] >= 224 || (a.bytes[0] == 169 && a.bytes[1] == 254);
}

std::uint32_t v4_host_order(const packet::Address& a) {
  return static_cast<std::uint32_t>(a.bytes[0]) << 24 | static_cast<std::uint32_t>(a.bytes[1]) << 16 |
         static_cast<std::uint32_t>(a.bytes[2]) << 8 | a.bytes[3];
}

sockaddr_storage sockaddr_of(const Endpoint& e, socklen_t& len) {
  sockaddr_storage ss{};
  if (e.address.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(e.port);
    std::memcpy(&s6->sin6_addr, e.address.bytes.data(), 16);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(e.port);
    std::memcpy(&s4->sin_addr, e.address.bytes.data(), 4);
    len = sizeof *s4;
  }
  return ss;
}

// Closing with a reset, so the far side learns at once that its peer is gone.
void close_with_reset(UniqueFd& fd) {
  if (!fd) return;
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

struct Listener {
  tcp_pcb* pcb = nullptr;
  int users = 0;
};
// The packet going into lwIP whose TCP checksum it is not to check (see read_tun); under the core lock.
pbuf* unchecked_input = nullptr;

// Listening pcbs by port, shared by every stack of the process (lwIP allows
// one per port); one exists while a SYN the engine accepted waits for its handshake.
std::unordered_map<std::uint16_t, Listener> listeners;

}  // namespace

struct Flow {
  enum class State { connecting, awaiting_reply, handshaking, relaying, dns };
  std::uint64_t id = 0;
  Netstack::Impl* stack = nullptr;
  State state = State::connecting;
  Endpoint inside, target;
  Clock::time_point deadline;
  Bytes syn;  // the inside's SYN, held until the engine has agreed
  UniqueFd sock;
  Bytes request;  // the SOCKS greeting and CONNECT
  Bytes socks_in;
  Bytes down_pending;  // read from the engine, not yet taken by lwIP
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> up;  // from the inside, not yet written to the engine
  std::size_t up_offset = 0;
  bool readable = false, writable = false;
  // The engine's end (or an error) has arrived: reads go on until they see it,
  // since no further wake-up comes for it.
  bool engine_closing = false;
  bool inside_eof = false, shut_engine = false;
  bool engine_eof = false, fin_sent = false;
  bool dead = false;  // lwIP has freed the pcb
  bool listening = false;
  std::uint16_t peer_mss = 536;  // what the inside's SYN offered
  Bytes dns_in;
};

struct UdpFlow {
  std::uint64_t id = 0;
  Endpoint inside, target;
  UniqueFd sock;
  Clock::time_point last_used;
};

struct Netstack::Impl {
  UniqueFd tun, epoll, wake;
  std::size_t vnet = 0;  // the size of the virtio header before each packet on the device; 0: none
  NetstackOptions options;
  sockaddr_storage socks_addr{};
  socklen_t socks_len = 0;
  netif nif{};
  std::thread thread;
  std::thread::id loop_id;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;
  std::atomic<std::uint64_t> tcp_flows{0}, tcp_open{0}, bytes_up{0}, bytes_down{0}, udp_flows{0}, dns_queries{0};

  // Under the core lock from here on.
  dns::FakePool pool;
  std::unordered_map<std::uint64_t, std::unique_ptr<Flow>> flows;
  std::map<std::pair<Endpoint, Endpoint>, Flow*> by_tuple;
  std::unordered_map<std::uint64_t, UdpFlow> udp;
  std::map<std::pair<Endpoint, Endpoint>, std::uint64_t> udp_by_tuple;
  std::vector<std::uint64_t> dirty;
  std::uint64_t next_id = 2;

  // The engine's sockets are opened, connected and sent their request on a
  // thread of their own: that work (and the engine's side of it, which the
  // kernel does in the same calls) then runs beside the packets' instead of
  // between them.
  struct Dial {
    std::uint64_t id;
    Bytes request;
  };
  struct Dialled {
    std::uint64_t id;
    UniqueFd sock;
    bool sent;  // the request went; else the connect is still under way
  };
  std::mutex dial_lock;  // guards the three below
  std::condition_variable dial_wanted;
  std::deque<Dial> dials;
  std::vector<Dialled> dialled;
  std::thread dialer;
  void dial_loop();
  void take_dialled();
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(65536);
  pbuf* spare = nullptr;  // the next packet from the device is read into it
  Clock::time_point next_sweep = Clock::now();
  bool busy_since_trim = false;

  explicit Impl(NetstackOptions o) : options(std::move(o)), pool(options.fake_pool_size) {}

  void run();
  void read_tun();
  void on_tcp_packet(pbuf* p, const packet::Parsed& h, bool sum_unchecked);
  void on_udp_packet(std::span<const std::uint8_t> packet, const packet::Parsed& h);
  void inject(pbuf* p, const packet::Address& dst, bool sum_unchecked = false);
  void inject_bytes(const Bytes& packet);
  void write_tun(const Bytes& packet) const;
  void new_flow(const packet::Parsed& h, std::span<const std::uint8_t> syn);
  void await_handshake(Flow& f);
  void progress(Flow& f);
  void connect_step(Flow& f);
  void reply_step(Flow& f);
  void flush_up(Flow& f);
  void pump_down(Flow& f);
  void serve_dns(Flow& f);
  void refuse(Flow& f);
  void abort(Flow& f);
  void destroy(Flow& f);
  void release_listener(Flow& f);
  void drop_earlier(const Flow& f);
  void mark(Flow& f);
  void udp_readable(UdpFlow& u);
  void close_udp(std::uint64_t id);
  void sweep();
  void drop_pcbs(bool active_too);
  void shutdown_all();

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t on_sent(void* arg, tcp_pcb* pcb, u16_t len);
  static void on_err(void* arg, err_t err);
  static err_t netif_init(netif* n);
  static err_t output_v4(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t output_v6(netif* n, pbuf* p, const ip6_addr_t*);
};

err_t Netstack::Impl::netif_init(netif* n) {
  n->name[0] = 'h';
  n->name[1] = 'v';
  n->mtu = tun_mtu;
  n->output = output_v4;
  n->output_ip6 = output_v6;
  n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

namespace {

void put16(std::uint8_t* at, std::uint16_t v) { std::memcpy(at, &v, 2); }

// The sum of a TCP segment's pseudo header: addresses, protocol and length
// (IPv4 and IPv6 alike for segments under 64 KiB), in memory order.
std::uint16_t pseudo_sum(const std::uint8_t* ip, bool v6, std::size_t tcp_len) {
  const std::uint8_t rest[4] = {0, packet::proto_tcp, static_cast<std::uint8_t>(tcp_len >> 8),
                                static_cast<std::uint8_t>(tcp_len)};
  const std::uint16_t addresses = v6 ? checksum::sum(ip + 8, 32) : checksum::sum(ip + 12, 8);
  return checksum::add(addresses, checksum::sum(rest, 4));
}

err_t write_pbuf(const netif* n, pbuf* p) {
  const auto* self = static_cast<const Netstack::Impl*>(n->state);
  auto* head = static_cast<std::uint8_t*>(p->payload);
  // lwIP offers its compiled MSS in its SYN-ACK; the inside is told the device's size instead.
  if (p->len == p->tot_len && p->len <= 128) {
    const std::span<std::uint8_t> bytes(head, p->len);
    auto h = packet::parse(bytes);
    if (h && h->protocol == packet::proto_tcp &&
        (h->tcp_flags & (packet::tcp_syn | packet::tcp_ack)) == (packet::tcp_syn | packet::tcp_ack))
      packet::set_mss_option(bytes, *h, segment_size);
  }
  // Every TCP segment's checksum is set here: lwIP's copy does not sum the
  // data (lwip_chksum_copy below). A device with a virtio header takes the
  // pseudo header's sum and "checksum needed", which the inside's kernel
  // trusts for local delivery; a plain one gets the whole sum.
  VnetOut out{};
  VnetHeader& vh = out.h;
  const bool v6 = p->len >= 40 && head[0] >> 4 == 6;
  const bool v4 = p->len >= 20 && head[0] >> 4 == 4;
  const std::size_t l4 = v6 ? 40 : v4 ? static_cast<std::size_t>(head[0] & 0x0f) * 4 : 0;
  const bool tcp = l4 >= 20 && p->len >= l4 + 20 && head[v6 ? 6 : 9] == packet::proto_tcp;
  if (tcp) {
    const std::size_t tcp_len = p->tot_len - l4;
    const std::uint16_t pseudo = pseudo_sum(head, v6, tcp_len);
    std::uint8_t* field = head + l4 + 16;
    if (self->vnet) {
      put16(field, pseudo);
      vh.flags = vnet_needs_csum;
      vh.csum_start = static_cast<std::uint16_t>(l4);
      vh.csum_offset = 16;
    } else {
      put16(field, 0);
      std::uint16_t s = pseudo;
      std::size_t at = 0;  // bytes of the segment summed so far
      for (pbuf* q = p; q; q = q->next) {
        const std::size_t skip = q == p ? l4 : 0;
        s = checksum::add(s, checksum::sum(static_cast<std::uint8_t*>(q->payload) + skip, q->len - skip), at % 2);
        at += q->len - skip;
      }
      put16(field, static_cast<std::uint16_t>(~s));
    }
  }
  iovec iov[17];
  int count = 0;
  if (self->vnet) iov[count++] = {&out, self->vnet};
  for (pbuf* q = p; q && count < 17; q = q->next) iov[count++] = {q->payload, q->len};
  // A full device queue drops the packet, as a link would; TCP sends it again.
  (void)::writev(self->tun.get(), iov, count);
  return ERR_OK;
}
}  // namespace

err_t Netstack::Impl::output_v4(netif* n, pbuf* p, const ip4_addr_t*) { return write_pbuf(n, p); }
err_t Netstack::Impl::output_v6(netif* n, pbuf* p, const ip6_addr_t*) { return write_pbuf(n, p); }

// The stack's own packets carry their checksums: a virtio header, where the device takes one, says nothing more.
void Netstack::Impl::write_tun(const Bytes& packet) const {
  const VnetOut out{};
  iovec iov[2] = {{const_cast<VnetOut*>(&out), vnet}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  (void)::writev(tun.get(), vnet ? iov : iov + 1, vnet ? 2 : 1);
}

// lwIP takes a packet as its own only when it is addressed to the netif, so
// the netif takes each packet's destination as its address just before it:
// the stack is every host beyond the inside.
void Netstack::Impl::inject(pbuf* p, const packet::Address& dst, bool sum_unchecked) {
  netif_default = &nif;  // resets for segments of no connection go back this way
  unchecked_input = sum_unchecked ? p : nullptr;
  if (dst.v6) {
    ip6_addr_t a{};
    std::memcpy(a.addr, dst.bytes.data(), 16);
    ip_addr_copy_from_ip6(nif.ip6_addr[0], a);
    ip6_input(p, &nif);
    unchecked_input = nullptr;
  } else {
    ip4_addr_t a;
    std::memcpy(&a.addr, dst.bytes.data(), 4);
    ip_addr_copy_from_ip4(nif.ip_addr, a);
    ip4_input(p, &nif);
    unchecked_input = nullptr;
  }
}

void Netstack::Impl::inject_bytes(const Bytes& packet) {
  auto h = packet::parse(packet);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!h || !p) {
    if (p) pbuf_free(p);
    return;
  }
  std::memcpy(p->payload, packet.data(), packet.size());
  inject(p, h->dst.address);
}

void Netstack::Impl::read_tun() {
  for (int i = 0; i < tun_batch; ++i) {
    if (!spare) spare = pbuf_alloc(PBUF_RAW, large_packet, PBUF_RAM);
    if (!spare) return;
    VnetHeader vh{};
    std::uint8_t vh_rest[16];  // a larger header than the one read (TUNSETVNETHDRSZ)
    iovec iov[4] = {{&vh, sizeof vh},
                    {vh_rest, vnet > sizeof vh ? vnet - sizeof vh : 0},
                    {spare->payload, large_packet},
                    {scratch.data(), scratch.size()}};
    const ssize_t got = vnet ? ::readv(tun.get(), iov, 4) : ::readv(tun.get(), iov + 2, 2);
    if (got <= 0) return;
    const ssize_t n = got - static_cast<ssize_t>(vnet);
    // Segments the kernel left for the device to cut are never asked for (no TUNSETOFFLOAD).
    if (n <= 0 || (vnet && vh.gso_type != vnet_gso_none)) continue;
    pbuf* p;
    if (n <= small_packet) {
      // Small packets (ACKs, requests) get a pbuf of their size; the large one is read into again.
      p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
      if (!p) continue;
      std::memcpy(p->payload, spare->payload, static_cast<std::size_t>(n));
    } else if (n <= large_packet) {
      p = std::exchange(spare, nullptr);
      pbuf_realloc(p, static_cast<u16_t>(n));
    } else {
      p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
      if (!p) continue;
      std::memcpy(p->payload, spare->payload, large_packet);
      std::memcpy(static_cast<std::uint8_t*>(p->payload) + large_packet, scratch.data(),
                  static_cast<std::size_t>(n) - large_packet);
    }
    const std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(p->payload), static_cast<std::size_t>(n));
    auto h = packet::parse(bytes);
    // The inside's kernel leaves the checksum to the device (TUNSETOFFLOAD
    // below): the packet never left this machine. A segment of an
    // established flow goes to lwIP as it is, its check skipped; anything
    // else gets its sum here, as it may be kept and handed over later.
    const bool needs_sum =
        vnet && (vh.flags & vnet_needs_csum) && std::size_t{vh.csum_start} + vh.csum_offset + 2 <= bytes.size();
    const bool unchecked = needs_sum && h && h->protocol == packet::proto_tcp && !h->fragment &&
                           !(h->tcp_flags & packet::tcp_syn) && vh.csum_start == h->l4_offset && vh.csum_offset == 16;
    if (needs_sum && !unchecked) {
      const auto s = checksum::sum(bytes.data() + vh.csum_start, bytes.size() - vh.csum_start);
      put16(bytes.data() + vh.csum_start + vh.csum_offset, static_cast<std::uint16_t>(~s));
    }
    if (h && beyond_reach(h->dst.address)) {
      // A connection there is refused at once rather than left to time out; a datagram just ends.
      if (h->protocol == packet::proto_tcp && (h->tcp_flags & (packet::tcp_syn | packet::tcp_ack)) == packet::tcp_syn)
        write_tun(packet::tcp_reset(*h));
      pbuf_free(p);
      continue;
    }
    if (h && h->protocol == packet::proto_tcp) {
      on_tcp_packet(p, *h, unchecked);
      continue;
    }
    // Everything else the inside sends (ICMP echo, neighbour discovery, multicast) ends here: no host beyond answers
    // it.
    if (h && h->protocol == packet::proto_udp && !h->fragment) on_udp_packet(bytes, *h);
    pbuf_free(p);
  }
}

void Netstack::Impl::on_tcp_packet(pbuf* p, const packet::Parsed& h, bool sum_unchecked) {
  const bool syn = !h.fragment && (h.tcp_flags & (packet::tcp_syn | packet::tcp_ack)) == packet::tcp_syn;
  if (syn) {
    auto it = by_tuple.find({h.src, h.dst});
    if (it == by_tuple.end()) {
      new_flow(h, std::span(static_cast<const std::uint8_t*>(p->payload), p->len));
      pbuf_free(p);
      return;
    }
    // A SYN sent again while the engine has not answered yet waits with the first.
    if (it->second->state == Flow::State::connecting || it->second->state == Flow::State::awaiting_reply) {
      pbuf_free(p);
      return;
    }
  }
  inject(p, h.dst.address, sum_unchecked);
}

void Netstack::Impl::new_flow(const packet::Parsed& h, std::span<const std::uint8_t> syn) {
  auto f = std::make_unique<Flow>();
  f->id = next_id++;
  f->stack = this;
  f->inside = h.src;
  f->target = h.dst;
  f->syn.assign(syn.begin(), syn.end());
  f->deadline = Clock::now() + setup_limit;
  Flow& flow = *f;
  flows.emplace(f->id, std::move(f));
  by_tuple.emplace(std::pair{h.src, h.dst}, &flow);

  if (h.dst.port == 53) {
    flow.state = Flow::State::dns;
    await_handshake(flow);
    return;
  }
  tcp_flows.fetch_add(1, std::memory_order_relaxed);
  tcp_open.fetch_add(1, std::memory_order_relaxed);

  std::optional<std::string> name;
  if (!h.dst.address.v6 && dns::FakePool::in_pool(v4_host_order(h.dst.address))) {
    name = pool.name_for(v4_host_order(h.dst.address));
    // A fake address this stack never gave out (an old answer kept across runs) has no name to send.
    if (!name) {
      refuse(flow);
      return;
    }
  }
  flow.request = socks::connect_request(h.dst.address, name, h.dst.port);
  {
    std::lock_guard lock(dial_lock);
    dials.push_back({flow.id, flow.request});
  }
  dial_wanted.notify_one();
}

void Netstack::Impl::dial_loop() {
  std::unique_lock lock(dial_lock);
  for (;;) {
    dial_wanted.wait(lock, [this] { return stopping.load() || !dials.empty(); });
    if (stopping.load()) return;
    Dial d = std::move(dials.front());
    dials.pop_front();
    lock.unlock();
    Dialled done{d.id, UniqueFd(::socket(socks_addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), false};
    if (done.sock) {
      const int one = 1;
      ::setsockopt(done.sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(done.sock.get(), reinterpret_cast<const sockaddr*>(&socks_addr), socks_len) != 0 &&
          errno != EINPROGRESS) {
        done.sock.reset();
      } else {
        // A connect on this machine is often done by the time it returns; the
        // send reports its outcome: EAGAIN while it is under way, its error once it failed.
        const ssize_t n = ::send(done.sock.get(), d.request.data(), d.request.size(), MSG_NOSIGNAL);
        done.sent = n == static_cast<ssize_t>(d.request.size());
        if (!done.sent && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) done.sock.reset();
      }
    }
    lock.lock();
    const bool first = dialled.empty();
    dialled.push_back(std::move(done));
    if (first) {
      const std::uint64_t one = 1;
      (void)::write(wake.get(), &one, sizeof one);
    }
  }
}

// The dialer's outcomes, taken over by the loop: a flow whose engine socket
// could not be had is refused; one that went in the meantime closes it.
void Netstack::Impl::take_dialled() {
  std::vector<Dialled> now;
  {
    std::lock_guard lock(dial_lock);
    now.swap(dialled);
  }
  for (auto& d : now) {
    auto it = flows.find(d.id);
    if (it == flows.end()) continue;
    Flow& f = *it->second;
    if (!d.sock) {
      refuse(f);
      continue;
    }
    f.sock = std::move(d.sock);
    if (d.sent) {
      f.request = {};
      f.state = Flow::State::awaiting_reply;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = f.id;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, f.sock.get(), &ev);
  }
}

void Netstack::Impl::mark(Flow& f) {
  dirty.push_back(f.id);
  if (std::this_thread::get_id() != loop_id) {
    const std::uint64_t one = 1;
    (void)::write(wake.get(), &one, sizeof one);
  }
}

// The engine has agreed (or the flow is the stack's own DNS): the held SYN goes
// to lwIP, which completes the handshake on a listener for the port.
void Netstack::Impl::await_handshake(Flow& f) {
  Listener& l = listeners[f.target.port];
  if (!l.pcb) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return refuse(f);
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP_ANY_TYPE, f.target.port) != ERR_OK) {
      tcp_abort(pcb);
      return refuse(f);
    }
    tcp_pcb* lp = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (!lp) {
      tcp_abort(pcb);
      return refuse(f);
    }
    tcp_accept(lp, on_accept);
    l.pcb = lp;
  }
  ++l.users;
  f.listening = true;
  if (f.state != Flow::State::dns) f.state = Flow::State::handshaking;
  Bytes syn = std::move(f.syn);
  if (auto h = packet::parse(syn)) f.peer_mss = packet::mss_option(syn, *h).value_or(536);
  drop_earlier(f);
  inject_bytes(syn);
  // Pin the half-open connection to this netif, so its retransmitted SYN-ACK
  // goes out here even when several stacks run in the process. Another
  // stack's inside may have picked the same ports (two fresh namespaces
  // asking for the same destination often do): the new one is the one not
  // pinned yet.
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->state == SYN_RCVD && pcb->netif_idx == NETIF_NO_INDEX && pcb->remote_port == f.inside.port &&
        pcb->local_port == f.target.port && endpoint_of(pcb->remote_ip, pcb->remote_port) == f.inside &&
        endpoint_of(pcb->local_ip, pcb->local_port) == f.target) {
      pcb->netif_idx = netif_get_index(&nif);
      break;
    }
  }
}

// A new SYN on the ports of a connection lwIP still holds (in TIME_WAIT, or
// closing after its flow has gone) means the inside is done with that one:
// it goes, or lwIP would answer the SYN as part of it.
void Netstack::Impl::drop_earlier(const Flow& f) {
  const auto index = netif_get_index(&nif);
  auto same = [&](const tcp_pcb* pcb) {
    return pcb->netif_idx == index && pcb->remote_port == f.inside.port && pcb->local_port == f.target.port &&
           endpoint_of(pcb->remote_ip, pcb->remote_port) == f.inside &&
           endpoint_of(pcb->local_ip, pcb->local_port) == f.target;
  };
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
    if (same(pcb)) return tcp_abort(pcb);
  }
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (same(pcb) && pcb->callback_arg == nullptr && pcb->state != SYN_RCVD) {
      tcp_err(pcb, nullptr);
      return tcp_abort(pcb);
    }
  }
}

void Netstack::Impl::release_listener(Flow& f) {
  if (!f.listening) return;
  f.listening = false;
  auto it = listeners.find(f.target.port);
  if (it == listeners.end() || --it->second.users > 0) return;
  tcp_close(it->second.pcb);
  listeners.erase(it);
}

err_t Netstack::Impl::on_accept(void*, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  netif* in = pcb->netif_idx != NETIF_NO_INDEX ? netif_get_by_index(pcb->netif_idx) : ip_current_input_netif();
  auto* self = in && in->output == output_v4 ? static_cast<Impl*>(in->state) : nullptr;
  Flow* f = nullptr;
  if (self) {
    auto it = self->by_tuple.find(
        {endpoint_of(pcb->remote_ip, pcb->remote_port), endpoint_of(pcb->local_ip, pcb->local_port)});
    if (it != self->by_tuple.end() && !it->second->pcb &&
        (it->second->state == Flow::State::handshaking || it->second->state == Flow::State::dns))
      f = it->second;
  }
  if (!f) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  pcb->netif_idx = netif_get_index(&self->nif);
  f->pcb = pcb;
  self->release_listener(*f);
  if (f->state == Flow::State::handshaking) f->state = Flow::State::relaying;
  tcp_arg(pcb, f);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  tcp_nagle_disable(pcb);
  // lwIP held the inside's offer to its compiled MSS; segments go out as large as the inside takes.
  pcb->mss = std::min(f->peer_mss, segment_size);
  pcb->snd_buf = 2 * window;
  if (f->state == Flow::State::relaying) open_window(pcb, window - pcb->rcv_wnd);
  self->mark(*f);
  return ERR_OK;
}

err_t Netstack::Impl::on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* f = static_cast<Flow*>(arg);
  Impl* self = f ? f->stack : nullptr;
  if (!self) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    f->inside_eof = true;
  } else if (f->state == Flow::State::dns) {
    for (pbuf* q = p; q; q = q->next) {
      auto* b = static_cast<const std::uint8_t*>(q->payload);
      f->dns_in.insert(f->dns_in.end(), b, b + q->len);
    }
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  } else {
    f->up.push_back(p);
  }
  self->mark(*f);
  return ERR_OK;
}

err_t Netstack::Impl::on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* f = static_cast<Flow*>(arg)) f->stack->mark(*f);
  return ERR_OK;
}

// lwIP has freed the pcb (a reset from the inside, or its timers gave up).
void Netstack::Impl::on_err(void* arg, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (!f) return;
  f->pcb = nullptr;
  f->dead = true;
  f->stack->mark(*f);
}

void Netstack::Impl::refuse(Flow& f) {
  if (auto h = packet::parse(f.syn)) write_tun(packet::tcp_reset(*h));
  destroy(f);
}

// The inside gets a reset, the engine too.
void Netstack::Impl::abort(Flow& f) {
  if (f.pcb) {
    tcp_arg(f.pcb, nullptr);
    tcp_err(f.pcb, nullptr);
    tcp_abort(f.pcb);
    f.pcb = nullptr;
  }
  close_with_reset(f.sock);
  destroy(f);
}

void Netstack::Impl::destroy(Flow& f) {
  release_listener(f);
  if (f.pcb) {
    tcp_arg(f.pcb, nullptr);
    tcp_recv(f.pcb, nullptr);
    tcp_sent(f.pcb, nullptr);
    tcp_err(f.pcb, nullptr);
    if (tcp_close(f.pcb) != ERR_OK) tcp_abort(f.pcb);
    f.pcb = nullptr;
  }
  for (pbuf* p : f.up) pbuf_free(p);
  f.up.clear();
  if (f.state != Flow::State::dns) tcp_open.fetch_sub(1, std::memory_order_relaxed);
  by_tuple.erase({f.inside, f.target});
  flows.erase(f.id);  // f is gone from here
}

void Netstack::Impl::progress(Flow& f) {
  if (f.dead) {
    // The inside is gone: so is the engine's side.
    close_with_reset(f.sock);
    return destroy(f);
  }
  switch (f.state) {
    case Flow::State::connecting:
      return connect_step(f);
    case Flow::State::awaiting_reply:
      return reply_step(f);
    case Flow::State::handshaking:
      return;
    case Flow::State::dns:
      return serve_dns(f);
    case Flow::State::relaying:
      break;
  }
  if (!f.pcb) return;
  const std::uint64_t id = f.id;
  flush_up(f);
  if (flows.find(id) == flows.end()) return;
  pump_down(f);
}

void Netstack::Impl::connect_step(Flow& f) {
  if (!f.writable && !f.readable) return;
  // The send reports the connect's outcome: EAGAIN while it is under way, its error once it failed.
  const ssize_t n = ::send(f.sock.get(), f.request.data(), f.request.size(), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    f.writable = f.readable = false;
    return;
  }
  if (n != static_cast<ssize_t>(f.request.size())) return refuse(f);
  f.request = {};
  f.state = Flow::State::awaiting_reply;
  reply_step(f);
}

void Netstack::Impl::reply_step(Flow& f) {
  while (f.readable) {
    std::uint8_t buf[512];
    const ssize_t n = ::recv(f.sock.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      f.readable = false;
      break;
    }
    if (n <= 0) return refuse(f);
    f.socks_in.insert(f.socks_in.end(), buf, buf + n);
    // A short read emptied the socket; what comes next brings a wake-up of its own.
    if (n < static_cast<ssize_t>(sizeof buf) && !f.engine_closing) f.readable = false;
  }
  auto r = socks::parse_reply(f.socks_in);
  if (!r) return refuse(f);
  if (!*r) return;
  // Bytes past the reply are the tunnel's first: a server that speaks first.
  f.down_pending.assign(f.socks_in.begin() + static_cast<std::ptrdiff_t>(**r), f.socks_in.end());
  f.socks_in = {};
  await_handshake(f);
}

void Netstack::Impl::flush_up(Flow& f) {
  while (!f.up.empty() && f.writable) {
    iovec iov[64];
    int count = 0;
    std::size_t skip = f.up_offset;
    for (pbuf* head : f.up) {
      for (pbuf* q = head; q && count < 64; q = q->next) {
        if (skip >= q->len) {
          skip -= q->len;
          continue;
        }
        iov[count++] = {static_cast<std::uint8_t*>(q->payload) + skip, q->len - skip};
        skip = 0;
      }
      if (count == 64) break;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(f.sock.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        f.writable = false;
        break;
      }
      return abort(f);
    }
    bytes_up.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    std::size_t done = static_cast<std::size_t>(n);
    while (done > 0) {
      pbuf* head = f.up.front();
      const std::size_t left = head->tot_len - f.up_offset;
      if (done >= left) {
        done -= left;
        f.up.pop_front();
        pbuf_free(head);
        f.up_offset = 0;
      } else {
        f.up_offset += done;
        done = 0;
      }
    }
    // The inside's window opens by what the engine took.
    open_window(f.pcb, static_cast<std::size_t>(n));
  }
  if (f.up.empty() && f.inside_eof && !f.shut_engine) {
    ::shutdown(f.sock.get(), SHUT_WR);
    f.shut_engine = true;
  }
}

void Netstack::Impl::pump_down(Flow& f) {
  bool wrote = false;
  for (;;) {
    if (!f.down_pending.empty()) {
      const std::size_t n = std::min<std::size_t>(f.down_pending.size(), tcp_sndbuf(f.pcb));
      if (n == 0 || tcp_write(f.pcb, f.down_pending.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK)
        break;
      bytes_down.fetch_add(n, std::memory_order_relaxed);
      f.down_pending.erase(f.down_pending.begin(), f.down_pending.begin() + static_cast<std::ptrdiff_t>(n));
      wrote = true;
      continue;
    }
    if (!f.readable || f.engine_eof) break;
    // One full segment a read, where the window allows: a 64 KiB read would leave a small one behind each time.
    std::size_t space = std::min<std::size_t>(tcp_sndbuf(f.pcb), scratch.size());
    if (space > f.pcb->mss) space = f.pcb->mss;
    if (space == 0 || tcp_sndqueuelen(f.pcb) + 8 >= TCP_SND_QUEUELEN) break;
    const ssize_t n = ::recv(f.sock.get(), scratch.data(), space, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        f.readable = false;
        break;
      }
      return abort(f);
    }
    if (n == 0) {
      f.engine_eof = true;
      break;
    }
    if (tcp_write(f.pcb, scratch.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      f.down_pending.assign(scratch.begin(), scratch.begin() + n);
      break;
    }
    bytes_down.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    wrote = true;
    if (static_cast<std::size_t>(n) < space && !f.engine_closing) f.readable = false;  // emptied, as above
  }
  if (f.engine_eof && f.down_pending.empty() && !f.fin_sent) {
    tcp_shutdown(f.pcb, 0, 1);
    f.fin_sent = true;
    wrote = true;
  }
  if (wrote) tcp_output(f.pcb);
  if (f.fin_sent && f.shut_engine && f.up.empty()) destroy(f);
}

// DNS over TCP, answered by the stack itself: two length bytes, then the message.
void Netstack::Impl::serve_dns(Flow& f) {
  if (!f.pcb) return;
  std::size_t at = 0;
  while (f.dns_in.size() - at >= 2) {
    const std::size_t len = static_cast<std::size_t>(f.dns_in[at] << 8 | f.dns_in[at + 1]);
    if (f.dns_in.size() - at - 2 < len) break;
    dns_queries.fetch_add(1, std::memory_order_relaxed);
    auto reply = dns::answer(std::span(f.dns_in).subspan(at + 2, len), pool);
    at += 2 + len;
    if (!reply || reply->size() + 2 > tcp_sndbuf(f.pcb)) continue;
    const std::uint8_t head[2] = {static_cast<std::uint8_t>(reply->size() >> 8),
                                  static_cast<std::uint8_t>(reply->size())};
    tcp_write(f.pcb, head, 2, TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE);
    tcp_write(f.pcb, reply->data(), static_cast<u16_t>(reply->size()), TCP_WRITE_FLAG_COPY);
  }
  f.dns_in.erase(f.dns_in.begin(), f.dns_in.begin() + static_cast<std::ptrdiff_t>(at));
  tcp_output(f.pcb);
  if (f.inside_eof) destroy(f);
}

void Netstack::Impl::on_udp_packet(std::span<const std::uint8_t> packet, const packet::Parsed& h) {
  const auto payload = packet.subspan(h.l4_offset + 8, h.l4_size - 8);
  if (h.dst.port == 53) {
    dns_queries.fetch_add(1, std::memory_order_relaxed);
    if (auto reply = dns::answer(payload, pool)) write_tun(packet::udp_packet(h.dst, h.src, *reply));
    return;
  }
  // QUIC is refused at once, so browsers take TCP, which reaches the engine.
  // A fake address has no host behind it to send a datagram to.
  if (h.dst.port == 443 || (!h.dst.address.v6 && dns::FakePool::in_pool(v4_host_order(h.dst.address)))) {
    write_tun(packet::port_unreachable(packet, h));
    return;
  }
  const auto key = std::pair{h.src, h.dst};
  auto it = udp_by_tuple.find(key);
  UdpFlow* u = nullptr;
  if (it != udp_by_tuple.end()) {
    u = &udp[it->second];
  } else {
    if (udp.size() >= udp_flow_limit) {
      auto oldest = std::min_element(
          udp.begin(), udp.end(), [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
      close_udp(oldest->first);
    }
    UdpFlow flow;
    flow.id = udp_bit | next_id++;
    flow.inside = h.src;
    flow.target = h.dst;
    flow.sock = UniqueFd(::socket(h.dst.address.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    const sockaddr_storage to = sockaddr_of(h.dst, len);
    if (!flow.sock || ::connect(flow.sock.get(), reinterpret_cast<const sockaddr*>(&to), len) != 0) {
      write_tun(packet::port_unreachable(packet, h));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = flow.id;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, flow.sock.get(), &ev);
    udp_flows.fetch_add(1, std::memory_order_relaxed);
    udp_by_tuple.emplace(key, flow.id);
    u = &udp.emplace(flow.id, std::move(flow)).first->second;
  }
  u->last_used = Clock::now();
  // A datagram the host cannot take now is lost, as on any link.
  (void)::send(u->sock.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
}

void Netstack::Impl::udp_readable(UdpFlow& u) {
  for (int i = 0; i < tun_batch; ++i) {
    const ssize_t n = ::recv(u.sock.get(), scratch.data(), scratch.size(), 0);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;  // an ICMP error, reported once
    if (n < 0) return;
    u.last_used = Clock::now();
    write_tun(packet::udp_packet(u.target, u.inside, std::span(scratch.data(), static_cast<std::size_t>(n))));
  }
}

void Netstack::Impl::close_udp(std::uint64_t id) {
  auto it = udp.find(id);
  if (it == udp.end()) return;
  udp_by_tuple.erase({it->second.inside, it->second.target});
  udp.erase(it);
}

void Netstack::Impl::sweep() {
  const auto now = Clock::now();
  next_sweep = now + std::chrono::seconds(1);
  std::vector<std::uint64_t> late;
  for (auto& [id, f] : flows) {
    if (f->state != Flow::State::relaying && !f->pcb && now > f->deadline) late.push_back(id);
  }
  for (auto id : late) {
    if (auto it = flows.find(id); it != flows.end()) {
      // The SYN is gone once lwIP has it; the inside then hears nothing more.
      close_with_reset(it->second->sock);
      refuse(*it->second);
    }
  }
  const auto idle = std::chrono::seconds(options.udp_idle_seconds);
  std::vector<std::uint64_t> quiet;
  for (auto& [id, u] : udp) {
    if (now - u.last_used > idle) quiet.push_back(id);
  }
  for (auto id : quiet) close_udp(id);
  // Once the last flow has gone, the heap's freed pages go back to the system:
  // an idle covered program costs what an idle stack does.
  if (flows.empty() && udp.empty() && busy_since_trim) {
    busy_since_trim = false;
    ::malloc_trim(0);
  }
  if (!flows.empty() || !udp.empty()) busy_since_trim = true;
}

void Netstack::Impl::drop_pcbs(bool active_too) {
  const auto index = netif_get_index(&nif);
  std::vector<tcp_pcb*> mine;
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
    if (pcb->netif_idx == index) mine.push_back(pcb);
  }
  for (tcp_pcb* pcb = active_too ? tcp_active_pcbs : nullptr; pcb; pcb = pcb->next) {
    if (pcb->netif_idx == index) mine.push_back(pcb);
  }
  for (tcp_pcb* pcb : mine) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
  }
}

void Netstack::Impl::run() {
  epoll_event events[64];
  while (!stopping.load()) {
    const int n = ::epoll_wait(epoll.get(), events, 64, dirty.empty() ? 1000 : 0);
    CoreLock lock;
    if (stopping.load()) break;
    bool tun_ready = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      const std::uint32_t e = events[i].events;
      if (tag == tun_tag) {
        tun_ready = true;
      } else if (tag == wake_tag) {
        std::uint64_t count;
        (void)::read(wake.get(), &count, sizeof count);
        take_dialled();
      } else if (tag & udp_bit) {
        if (auto it = udp.find(tag); it != udp.end()) udp_readable(it->second);
      } else if (auto it = flows.find(tag); it != flows.end()) {
        Flow& f = *it->second;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) f.readable = true;
        if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) f.engine_closing = true;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) f.writable = true;
        progress(f);
      }
    }
    // The device is watched level-triggered: a batch now, the rest after the sockets had their turn.
    if (tun_ready) read_tun();
    while (!dirty.empty()) {
      std::vector<std::uint64_t> now;
      now.swap(dirty);
      std::sort(now.begin(), now.end());
      now.erase(std::unique(now.begin(), now.end()), now.end());
      for (auto id : now) {
        if (auto it = flows.find(id); it != flows.end()) progress(*it->second);
      }
    }
    // No old duplicate can cross the device, so TIME_WAIT only holds memory,
    // lengthens every lookup of lwIP's and blocks a port the inside may soon
    // use again: those pcbs go as they come.
    if (tcp_tw_pcbs) drop_pcbs(false);
    if (Clock::now() >= next_sweep) sweep();
  }
}

void Netstack::Impl::shutdown_all() {
  CoreLock lock;
  std::vector<std::uint64_t> ids;
  for (auto& [id, f] : flows) ids.push_back(id);
  for (auto id : ids) {
    if (auto it = flows.find(id); it != flows.end()) {
      if (it->second->pcb) {
        abort(*it->second);
      } else {
        refuse(*it->second);
      }
    }
  }
  udp.clear();
  udp_by_tuple.clear();
  // Connections already handed back to lwIP to finish must not outlive the
  // netif: a later one may get its number.
  drop_pcbs(true);
  netif_remove(&nif);
  if (spare) pbuf_free(std::exchange(spare, nullptr));
}

result<std::unique_ptr<Netstack>> Netstack::start(UniqueFd tun, NetstackOptions options) {
  if (!tun) return fail("netstack: no TUN descriptor");
  const int flags = ::fcntl(tun.get(), F_GETFL);
  if (flags < 0 || ::fcntl(tun.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(std::string("netstack: cannot set the TUN descriptor non-blocking: ") + std::strerror(errno));
  auto impl = std::make_unique<Impl>(std::move(options));
  ifreq ifr{};
  if (::ioctl(tun.get(), TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR)) {
    int size = 0;
    if (::ioctl(tun.get(), TUNGETVNETHDRSZ, &size) != 0 || size < static_cast<int>(sizeof(VnetHeader)) ||
        size > static_cast<int>(sizeof(VnetHeader) + 16))
      return fail("netstack: the TUN device's virtio header has a size the stack cannot read");
    impl->vnet = static_cast<std::size_t>(size);
    // The inside's kernel may leave checksums to the device (and cuts its own
    // segments: no TSO asked for). Where that is refused, it sums them itself.
    (void)::ioctl(tun.get(), TUNSETOFFLOAD, TUN_F_CSUM);
  }
  impl->tun = std::move(tun);
  auto engine = packet::address_from_string(impl->options.socks_host);
  if (!engine) return fail("netstack: the engine's address is not an IP address: " + impl->options.socks_host);
  impl->socks_addr = sockaddr_of(Endpoint{*engine, impl->options.socks_port}, impl->socks_len);

  impl->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->epoll || !impl->wake) return fail(std::string("netstack: epoll: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tun_tag;
  if (::epoll_ctl(impl->epoll.get(), EPOLL_CTL_ADD, impl->tun.get(), &ev) != 0)
    return fail(std::string("netstack: cannot watch the TUN descriptor: ") + std::strerror(errno));
  ev.data.u64 = wake_tag;
  ::epoll_ctl(impl->epoll.get(), EPOLL_CTL_ADD, impl->wake.get(), &ev);

  start_lwip();
  {
    CoreLock lock;
    if (!netif_add(&impl->nif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, impl.get(), Impl::netif_init, ip_input))
      return fail("netstack: lwIP refused the interface");
    // Each packet's destination is written into address slot 0 before it goes in (see inject).
    netif_ip6_addr_set_state(&impl->nif, 0, IP6_ADDR_PREFERRED);
    impl->nif.rs_count = 0;
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
  }
  Impl* raw = impl.get();
  std::promise<void> running;
  auto ran = running.get_future();
  impl->thread = thread_without_signals([raw, &running] {
    raw->loop_id = std::this_thread::get_id();
    running.set_value();
    raw->run();
  });
  impl->dialer = thread_without_signals([raw] { raw->dial_loop(); });
  ran.wait();
  return std::unique_ptr<Netstack>(new Netstack(std::move(impl)));
}

Netstack::Netstack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Netstack::~Netstack() { stop(); }

void Netstack::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->stopping.store(true);
    const std::uint64_t one = 1;
    (void)::write(impl_->wake.get(), &one, sizeof one);
    {
      std::lock_guard lock(impl_->dial_lock);  // the dialer is waiting, or sees `stopping` before it waits
    }
    impl_->dial_wanted.notify_all();
    if (impl_->dialer.joinable()) impl_->dialer.join();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->loop_id = std::this_thread::get_id();
    impl_->shutdown_all();
  });
}

NetstackStats Netstack::stats() const {
  const auto& i = *impl_;
  constexpr auto r = std::memory_order_relaxed;
  return {i.tcp_flows.load(r),  i.tcp_open.load(r),  i.bytes_up.load(r),
          i.bytes_down.load(r), i.udp_flows.load(r), i.dns_queries.load(r)};
}

}  // namespace halvane::launcher

// lwIP sums every byte it receives with a portable 16-bit loop, the largest
// single cost of a bulk transfer here. Defined in the program, this one takes
// the place of the library's (its calls go through the PLT).
extern "C" u16_t lwip_standard_chksum(const void* data, int len) {
  return halvane::launcher::checksum::sum(data, len > 0 ? static_cast<std::size_t>(len) : 0);
}

// lwIP's TCP sums each segment's data as tcp_write copies it in. The stack
// sets every TCP checksum itself as the segment goes to the device (or leaves
// it to the inside's kernel), so that sum would be thrown away: the copy only
// copies. The library's other callers (its socket API, UDP with a checksum
// given) are not used here.
extern "C" u16_t lwip_chksum_copy(void* dst, const void* src, u16_t len) {
  std::memcpy(dst, src, len);
  return 0;
}

// lwIP checks the sum of each TCP segment it receives through this function.
// A segment the inside's kernel left unsummed (its data never left the
// machine) is taken as it is; every other caller gets lwIP's own answer.
extern "C" u16_t ip_chksum_pseudo(pbuf* p, u8_t proto, u16_t proto_len, const ip_addr_t* src, const ip_addr_t* dest) {
  if (p && p == halvane::launcher::unchecked_input) {
    halvane::launcher::unchecked_input = nullptr;  // once: the check of that packet
    return 0;
  }
  if (IP_IS_V6(dest)) return ip6_chksum_pseudo(p, proto, proto_len, ip_2_ip6(src), ip_2_ip6(dest));
  return inet_chksum_pseudo(p, proto, proto_len, ip_2_ip4(src), ip_2_ip4(dest));
}
