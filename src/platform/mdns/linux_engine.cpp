// The Linux engine: one IPv4 UDP socket on port 5353 joined to 224.0.0.251
// on the chosen interfaces, and a thread of its own that reads the socket
// and steps the core every kTickMs (a pause, so the test clock scale
// shortens it).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "base/pause.h"
#include "platform/mdns/dns_message.h"
#include "platform/mdns/mdns.h"
#include "platform/mdns/mdns_core.h"

namespace kestro::platform::mdns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";

struct Interfaces {
  std::vector<asio::ip::address_v4> v4;   // one per interface we speak on
  std::vector<p2p::IpAddress> announced;  // IPv4 first, then IPv6
};

// The interfaces of the setting, with their addresses.
Result<Interfaces> chosen_interfaces() {
  const char* raw = std::getenv(kInterfacesVar);
  const std::string setting = raw ? raw : "";
  Interfaces out;
  if (setting == "none") return out;
  std::set<std::string> named;
  // Empty parts are skipped: "eth0,,wlan0" gives eth0 and wlan0. After the last comma find returns
  // npos, which min turns into the end of the text.
  for (std::size_t at = 0; at < setting.size();) {
    const auto comma = std::min(setting.find(',', at), setting.size());
    if (comma > at) named.insert(setting.substr(at, comma - at));
    at = comma + 1;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail("mDNS cannot list the network interfaces");
  std::set<std::string> seen, joined;
  std::vector<p2p::IpAddress> v6;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    const std::string name = i->ifa_name;
    // A named interface is taken whatever its flags, so loopback can be used by naming it.
    const bool wanted =
        named.empty() ? (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST) && !(i->ifa_flags & IFF_LOOPBACK)
                      : named.contains(name);
    if (!wanted) continue;
    seen.insert(name);
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket address is in network byte order, while address_v4 takes an integer in host
      // order.
      const auto a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      // The group is joined once per interface, through its first address.
      if (!joined.contains(name)) out.v4.push_back(a);
      // A second IPv4 address of the same interface is still announced below; it just causes no
      // second join.
      joined.insert(name);
      out.announced.push_back(p2p::IpAddress::v4(a.to_bytes()));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
      v6.push_back(p2p::IpAddress::v6(b));
    }
  }
  // Freed before the check that may return early; the addresses were copied out above.
  freeifaddrs(list);
  for (const auto& n : named) {
    if (!seen.contains(n)) return fail(fmt::format("mDNS interface {} not found", n));
  }
  out.announced.insert(out.announced.end(), v6.begin(), v6.end());
  return out;
}

// Once the thread runs, the socket, the timer and the core are worked from handlers on it, so the
// core needs no lock. Other threads get in through with_core, which posts their function to that
// thread. open is called before the thread starts and so has the members to itself.
class LinuxEngine final : public CoreDriver, public std::enable_shared_from_this<LinuxEngine> {
 public:
  static Result<std::shared_ptr<LinuxEngine>> start() {
    KESTRO_TRY(Interfaces interfaces, chosen_interfaces());
    auto engine = std::shared_ptr<LinuxEngine>(new LinuxEngine(std::move(interfaces)));
    KESTRO_TRY_STATUS(engine->open());
    // The thread holds a plain pointer: a shared one would keep the engine alive from its own
    // thread, and the destructor that stops the loop would not run.
    engine->thread_ = std::thread([e = engine.get()] { e->io_.run(); });
    return engine;
  }

  ~LinuxEngine() override {
    // The work guard keeps run from returning by itself, so the loop is stopped first; the join
    // then makes sure no handler is running when the members go.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void with_core(std::function<void(Core&)> fn) override {
    // Already on the engine thread, fn runs directly: posting it and waiting would block the
    // thread that has to run it.
    if (std::this_thread::get_id() == thread_.get_id()) return fn(core_);
    std::promise<void> done;
    auto wait = done.get_future();
    asio::post(io_, [&] {
      fn(core_);
      done.set_value();
    });
    if (io_.stopped()) return;
    wait.get();
  }

 private:
  explicit LinuxEngine(Interfaces interfaces)
      : interfaces_(std::move(interfaces)),
        socket_(io_),
        timer_(io_),
        work_(io_.get_executor()),
        core_([this](std::vector<std::uint8_t> packet) { send(std::move(packet)); }, interfaces_.announced) {}

  Status open() {
    if (interfaces_.v4.empty()) {
      // Time still has to pass for the core, or a registration would not get through its probes
      // and its caller would wait forever. send drops the packets, as the socket is not open.
      schedule_tick();
      return ok();  // speaks on no interface: no socket at all
    }
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (ec) return fail("mDNS socket: " + ec.message());
    socket_.set_option(asio::socket_base::reuse_address(true), ec);
    const int one = 1;
    // A desktop's own responder holds the port too.
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
    if (ec) return fail("mDNS cannot bind port 5353: " + ec.message());
    // Loopback lets other programs on this machine hear the packets, and the hop limit of 255 is
    // the one multicast DNS asks for.
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    socket_.set_option(asio::ip::multicast::hops(255), ec);
    const auto group = asio::ip::make_address_v4(kMdnsGroup);
    for (const auto& a : interfaces_.v4) {
      socket_.set_option(asio::ip::multicast::join_group(group, a), ec);
      if (ec) return fail(fmt::format("mDNS cannot join the group on {}: {}", a.to_string(), ec.message()));
    }
    // Both calls just queue work; their handlers run once start has launched the thread.
    read();
    schedule_tick();
    return ok();
  }

  void send(std::vector<std::uint8_t> packet) {
    if (!socket_.is_open()) return;
    const udp::endpoint to(asio::ip::make_address_v4(kMdnsGroup), kMdnsPort);
    for (const auto& a : interfaces_.v4) {
      boost::system::error_code ec;
      // The outgoing interface is a setting of the socket, not of a packet, so it is set again
      // before each send. An error skips this interface and the loop goes on to the next.
      socket_.set_option(asio::ip::multicast::outbound_interface(a), ec);
      if (!ec) socket_.send_to(asio::buffer(packet), to, 0, ec);
    }
  }

  void read() {
    // buffer_ and from_ are members because the receive outlives this call. The next receive
    // starts after the core has finished with the buffer, so one packet cannot overwrite another.
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
      if (!ec) core_.receive(std::span<const std::uint8_t>(buffer_.data(), n));
      read();
    });
  }

  void schedule_tick() {
    timer_.expires_after(scaled_pause(std::chrono::milliseconds(kTickMs)));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // The core is told a full step whatever the real pause was: its clock counts steps, so a
      // scaled pause speeds up probes and expiries alike.
      core_.tick(kTickMs);
      schedule_tick();
    });
  }

  Interfaces interfaces_;
  asio::io_context io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Declared after interfaces_ and socket_, so it is destroyed before them: its destructor may
  // send goodbyes, which need both.
  Core core_;
  std::array<std::uint8_t, kMaxPacket> buffer_{};
  udp::endpoint from_;
  std::thread thread_;
};

std::mutex g_engine_mu;
// Weak, so that the instances own the engine: when the last one goes, lock gives null and the next
// call starts a new engine. The mutex is held through the start, so two callers cannot each start
// one.
std::weak_ptr<LinuxEngine> g_engine;

}  // namespace

Result<std::shared_ptr<Instance>> create_linux_instance() {
  std::lock_guard lock(g_engine_mu);
  auto engine = g_engine.lock();
  if (!engine) {
    KESTRO_TRY(engine, LinuxEngine::start());
    g_engine = engine;
  }
  return make_core_instance(engine);
}

}  // namespace kestro::platform::mdns
