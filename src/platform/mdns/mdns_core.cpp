/*
 * Runs service discovery as a state machine with its own clock, fed by two calls. tick moves time
 * on, sends the probes, announcements and queries that are due, and drops what has expired;
 * receive either answers a query or takes a response into the caches and reports services that
 * changed. A registration passes from probing through announcing to live, while a browse gathers
 * the PTR, SRV and TXT records of a service until it can be reported. The state has no lock, so
 * the CoreDriver beneath CoreInstance must run calls into a core one at a time.
 */
#include "platform/mdns/mdns_core.h"

#include <algorithm>
#include <future>
#include <set>

#include <fmt/core.h>

#include "base/utf8.h"
#include "platform/mdns/dns_message.h"

namespace kestro::platform::mdns {
namespace {

// With the first probe at time 0, the others follow at 250 and 500 ms, the first announcement at
// 750 and the second at 1750, each at the first step that reaches its time.
constexpr std::int64_t kProbeIntervalMs = 250;
constexpr int kProbeCount = 3;
constexpr std::int64_t kAnnounceIntervalMs = 1000;
constexpr int kAnnounceCount = 2;
constexpr std::int64_t kFirstQueryIntervalMs = 1000;
constexpr std::int64_t kMaxQueryIntervalMs = 3600 * 1000;
constexpr std::int64_t kDetailRetryMs = 1000;
constexpr std::int64_t kAddressWaitMs = 1000;
constexpr std::int64_t kRefreshRetryMs = 10 * 1000;
constexpr int kRefreshQueries = 2;
// The standard name for asking which service types exist; the PTR targets in the reply are types,
// not instances.
constexpr std::string_view kServicesMetaType = "_services._dns-sd._udp.local.";

}  // namespace

// The core's own records (named, as the core's state holds them).
namespace core_records {

// sent counts the packets of the current phase and starts again at 0 when announcing begins. done
// is called at most once: it is moved out or cleared whenever it is used.
struct Registration {
  std::uint64_t instance = 0;
  ServiceRecord record;
  enum class Phase { kProbing, kAnnouncing, kLive } phase = Phase::kProbing;
  int sent = 0;
  std::int64_t next_at = 0;
  std::function<void(Status)> done;
};

// Complete once both srv_expires and txt_expires are set. An empty last means the browse has not
// reported the service, so its removal is silent too. address_wait_until is -1 while no wait for
// addresses is running. Times are milliseconds on the core's clock.
struct CachedService {
  std::string fullname;
  std::int64_t ptr_expires = 0;
  std::optional<std::int64_t> srv_expires, txt_expires;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  bool touched = false;
  std::optional<p2p::ResolvedService> last;  // as last reported
  bool refresh_due = false;
  int refresh_queries = 0;
  std::int64_t refresh_at = 0;
  std::int64_t address_wait_until = -1;
  std::int64_t next_detail_query = 0;
};

struct Browse {
  std::uint64_t instance = 0;
  std::string type;  // as asked
  Channel<BrowseEvent> events;
  std::int64_t next_query = 0;
  std::int64_t interval = kFirstQueryIntervalMs;
  std::map<std::string, CachedService> services;  // by lower-case full name
};

}  // namespace core_records

namespace {

using core_records::Browse;
using core_records::CachedService;
using core_records::Registration;

std::vector<std::string> txt_strings(const ServiceRecord& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.txt) out.push_back(k + "=" + v);
  return out;
}

// "version=2.0.0" gives version and 2.0.0, "a=b=c" gives a and "b=c", "flag" gives flag with an
// empty value, and "=x" is dropped. A value that is not valid UTF-8 is emptied, but its key stays.
std::map<std::string, std::string, std::less<>> txt_map(const std::vector<std::string>& strings) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& s : strings) {
    const auto eq = s.find('=');
    std::string key = s.substr(0, eq);
    if (key.empty()) continue;
    std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    if (!utf8::is_valid(value)) value.clear();
    out.emplace(std::move(key), std::move(value));  // the first of a key counts
  }
  return out;
}

// Decides whether a report would tell the caller something new. Addresses are sorted first because
// their order carries no change, and host names compare without regard to case.
bool same_resolution(const p2p::ResolvedService& a, const p2p::ResolvedService& b) {
  auto sorted = [](std::vector<p2p::IpAddress> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  return a.fullname == b.fullname && same_name(a.hostname, b.hostname) && a.port == b.port && a.txt == b.txt &&
         sorted(a.addresses) == sorted(b.addresses);
}

}  // namespace

struct Core::State {
  Send send;
  std::vector<p2p::IpAddress> addresses;
  // Moves in tick alone, so whatever one packet changes is stamped with the same time.
  std::int64_t now = 0;
  std::uint64_t next_instance = 1;
  std::set<std::uint64_t> instances;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::vector<std::unique_ptr<Browse>> browses;
  // Host addresses heard on the network: lower-case host -> address -> expiry.
  std::map<std::string, std::map<p2p::IpAddress, std::int64_t>> hosts;

  void put(const Message& m) {
    auto bytes = encode_message(m);
    // A message that cannot be encoded is dropped without notice to the caller.
    if (bytes) send(std::move(*bytes));
  }

  // The records of one registration: PTR, SRV, TXT, then IPv4 and IPv6
  // addresses of the engine's interfaces.
  std::vector<ResourceRecord> records_of(const ServiceRecord& r, std::uint32_t ttl) const {
    // The order is a contract: probe, answer and check_conflicts pick by index, 0 for PTR, 1 for
    // SRV, 2 for TXT and addresses from 3 on.
    std::vector<ResourceRecord> out;
    auto ptr = rr(r.service_type, kTypePtr, ttl, false);
    ptr.target = r.fullname();
    out.push_back(ptr);
    auto srv = rr(r.fullname(), kTypeSrv, ttl, true);
    srv.target = r.hostname;
    srv.port = r.port;
    out.push_back(srv);
    auto txt = rr(r.fullname(), kTypeTxt, ttl, true);
    txt.txt = txt_strings(r);
    out.push_back(txt);
    for (const auto& a : address_records(r.hostname, ttl)) out.push_back(a);
    return out;
  }

  std::vector<ResourceRecord> address_records(const std::string& host, std::uint32_t ttl) const {
    std::vector<ResourceRecord> out;
    for (bool v6 : {false, true}) {
      for (const auto& a : addresses) {
        if (a.is_v6() != v6) continue;
        auto r = rr(host, v6 ? kTypeAaaa : kTypeA, ttl, true);
        r.address = a.bytes();
        out.push_back(r);
      }
    }
    return out;
  }

  // With a ttl of 0 the same records become a goodbye, telling listeners to forget them.
  void announce(const Registration& reg, std::uint32_t ttl) {
    Message m;
    m.flags = kResponseFlags;
    m.answers = records_of(reg.record, ttl);
    put(m);
  }

  void probe(const Registration& reg) {
    Message m;
    // The first probe alone asks for a unicast reply; tick_registrations raises sent after this
    // call, so it is still 0 here.
    Question q{reg.record.fullname(), kTypeAny, reg.sent == 0};
    m.questions.push_back(q);
    auto all = records_of(reg.record, kRecordTtlSeconds);
    m.authorities.assign(all.begin() + 1, all.begin() + 3);  // SRV and TXT
    put(m);
  }

  // --- responder ---------------------------------------------------------

  void answer(const Message& query) {
    Message out;
    out.flags = kResponseFlags;
    // Looks for duplicates among the answers, whichever section is being filled, so an additional
    // record does not repeat an answer already given. Two registrations of one type also yield a
    // single meta record this way.
    auto add = [&](std::vector<ResourceRecord>& section, const ResourceRecord& rr) {
      for (const auto& have : out.answers) {
        if (have.type == rr.type && same_name(have.name, rr.name) && have.target == rr.target &&
            have.address == rr.address)
          return;
      }
      section.push_back(rr);
    };
    for (const auto& q : query.questions) {
      for (const auto& reg : registrations) {
        // Until its probes are done the name is not yet ours to answer for.
        if (reg->phase == Registration::Phase::kProbing) continue;
        const auto all = records_of(reg->record, kRecordTtlSeconds);
        const bool any = q.type == kTypeAny;
        if (same_name(q.name, reg->record.service_type) && (any || q.type == kTypePtr)) {
          add(out.answers, all[0]);
          // SRV, TXT and addresses ride along, so the asker can resolve the service without asking
          // again.
          for (std::size_t i = 1; i < all.size(); ++i) add(out.additionals, all[i]);
        } else if (same_name(q.name, kServicesMetaType) && (any || q.type == kTypePtr)) {
          auto meta = rr(std::string(kServicesMetaType), kTypePtr, kRecordTtlSeconds, false);
          meta.target = reg->record.service_type;
          add(out.answers, meta);
        } else if (same_name(q.name, reg->record.fullname())) {
          if (any || q.type == kTypeSrv) add(out.answers, all[1]);
          if (any || q.type == kTypeTxt) add(out.answers, all[2]);
          for (std::size_t i = 3; i < all.size(); ++i) add(out.additionals, all[i]);
        } else if (same_name(q.name, reg->record.hostname)) {
          for (std::size_t i = 3; i < all.size(); ++i) {
            if (any || q.type == all[i].type) add(out.answers, all[i]);
          }
        }
      }
    }
    // Additional records alone send nothing: an A question for a service's full name gathers only
    // those, and by itself gets no reply.
    if (!out.answers.empty()) put(out);
  }

  // A response that claims a name we are probing with other data.
  void check_conflicts(const Message& response) {
    for (auto it = registrations.begin(); it != registrations.end();) {
      Registration& reg = **it;
      bool conflict = false;
      if (reg.phase == Registration::Phase::kProbing) {
        const auto ours = records_of(reg.record, kRecordTtlSeconds);
        for (const auto* section : {&response.answers, &response.additionals}) {
          for (const auto& rr : *section) {
            // A goodbye gives the name up, so it is no claim to it.
            if (rr.ttl == 0 || !same_name(rr.name, reg.record.fullname())) continue;
            // The same data is no conflict. If we probe with port 3002, a reply for that name with
            // port 3002 and the same target passes, while one with port 3003 refuses the
            // registration.
            if (rr.type == kTypeSrv) conflict |= rr.port != ours[1].port || !same_name(rr.target, ours[1].target);
            if (rr.type == kTypeTxt) conflict |= rr.txt != ours[2].txt;
          }
        }
      }
      if (!conflict) {
        ++it;
        continue;
      }
      // Callback and name are taken out first, because erase destroys the registration that reg
      // refers to. The callback must not change the registrations, as this loop still holds an
      // iterator into them.
      auto done = std::move(reg.done);
      const std::string name = reg.record.fullname();
      it = registrations.erase(it);
      if (done) done(fail(fmt::format("mDNS name {} is already in use by another host", name)));
    }
  }

  // --- browser -----------------------------------------------------------

  void query(const std::vector<Question>& questions) {
    // The flags stay 0, which marks the message as a query.
    Message m;
    m.questions = questions;
    put(m);
  }

  // Takes in the addresses of any host heard, whether or not a browse needs it yet. changed
  // receives the hosts that gained or lost an address; a mere extension of the expiry does not
  // count.
  void learn_addresses(const Message& m, std::set<std::string>& changed) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& rr : *section) {
        if (rr.type != kTypeA && rr.type != kTypeAaaa) continue;
        const std::string host = lower_name(rr.name);
        std::array<std::uint8_t, 4> four{};
        std::copy_n(rr.address.begin(), 4, four.begin());
        const auto address = rr.type == kTypeA ? p2p::IpAddress::v4(four) : p2p::IpAddress::v6(rr.address);
        auto it = hosts.find(host);
        if (rr.ttl == 0) {
          if (it != hosts.end() && it->second.erase(address) > 0) changed.insert(host);
          continue;
        }
        if (it == hosts.end()) {
          // A full cache turns new hosts away but still refreshes those it knows; the address
          // limit below works the same way.
          if (hosts.size() >= kMaxCachedHosts) continue;
          it = hosts.emplace(host, std::map<p2p::IpAddress, std::int64_t>{}).first;
        }
        // Widened before multiplying, since a large 32-bit ttl times 1000 would not fit in 32
        // bits. A ttl of 120 expires 120000 ms from now.
        const std::int64_t expires = now + std::int64_t{rr.ttl} * 1000;
        auto& set = it->second;
        if (!set.contains(address) && set.size() >= kMaxAddressesPerHost) continue;
        if (!set.contains(address)) changed.insert(host);
        set[address] = expires;
      }
    }
  }

  std::vector<p2p::IpAddress> addresses_of(const std::string& host) const {
    std::vector<p2p::IpAddress> out;
    const auto it = hosts.find(lower_name(host));
    if (it == hosts.end()) return out;
    for (bool v6 : {false, true}) {
      for (const auto& [a, expires] : it->second) {
        if (a.is_v6() == v6) out.push_back(a);
      }
    }
    return out;
  }

  void remove_service(Browse& b, std::map<std::string, CachedService>::iterator it) {
    // A service the caller was not told of disappears without an event.
    if (it->second.last) b.events.send(ServiceRemoved{b.type, it->second.fullname});
    b.services.erase(it);
  }

  // Updates the records and marks services as touched, but reports no resolution itself: receive
  // calls evaluate afterwards. Removals are sent from here at once.
  void learn_services(Browse& b, const Message& m, const std::set<std::string>& hosts_changed) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& rr : *section) {
        if (rr.type == kTypePtr && same_name(rr.name, b.type)) {
          const std::string key = lower_name(rr.target);
          auto it = b.services.find(key);
          if (rr.ttl == 0) {
            if (it != b.services.end()) remove_service(b, it);
            continue;
          }
          if (it == b.services.end()) {
            if (b.services.size() >= kMaxCachedServices) continue;
            it = b.services.emplace(key, CachedService{}).first;
            it->second.fullname = rr.target;
          }
          it->second.ptr_expires = now + std::int64_t{rr.ttl} * 1000;
          it->second.touched = true;
          continue;
        }
        if (rr.type != kTypeSrv && rr.type != kTypeTxt) continue;
        auto it = b.services.find(lower_name(rr.name));
        // SRV and TXT count only for a service already known from a PTR. If they come before the
        // PTR in a packet they are passed over, and evaluate asks for them later.
        if (it == b.services.end()) continue;
        if (rr.ttl == 0) {
          // A goodbye for either record drops the whole service, since it cannot be resolved
          // without both.
          remove_service(b, it);
          continue;
        }
        CachedService& s = it->second;
        const std::int64_t expires = now + std::int64_t{rr.ttl} * 1000;
        if (rr.type == kTypeSrv) {
          s.host = rr.target;
          s.port = rr.port;
          s.srv_expires = expires;
        } else {
          s.txt = rr.txt;
          s.txt_expires = expires;
        }
        s.touched = true;
      }
    }
    for (auto& [key, s] : b.services) {
      // An address record names a host, not a service, so the reported services on that host are
      // marked here. Those still waiting for addresses are looked at again by tick_browse.
      if (s.last && hosts_changed.contains(lower_name(s.host))) s.touched = true;
    }
  }

  // Brings a service to a report, or asks for what is missing. It may run many times before that:
  // from receive when records arrive, and from tick_browse while details or addresses are
  // outstanding.
  void evaluate(Browse& b, CachedService& s) {
    if (!s.srv_expires || !s.txt_expires) {
      // Limits the question to one a second however often evaluate is called.
      if (now >= s.next_detail_query) {
        s.next_detail_query = now + kDetailRetryMs;
        query({{s.fullname, kTypeSrv, false}, {s.fullname, kTypeTxt, false}});
      }
      return;
    }
    p2p::ResolvedService rs;
    rs.service_type = b.type;
    rs.fullname = s.fullname;
    rs.hostname = s.host;
    rs.port = s.port;
    rs.txt = txt_map(s.txt);
    rs.addresses = addresses_of(s.host);
    const bool changed = !s.last || !same_resolution(*s.last, rs);
    // A repeated announcement ends here: its new expiry is already stored, and the caller hears
    // nothing unless a refresh was due.
    if (!changed && !s.refresh_due) return;
    if (rs.addresses.empty()) {
      // The wait starts once and asks once. Begun at 5000, it lets calls before 6000 return
      // without a report; from 6000 on the service is reported even with no address.
      if (s.address_wait_until < 0) {
        s.address_wait_until = now + kAddressWaitMs;
        query({{s.host, kTypeA, false}, {s.host, kTypeAaaa, false}});
      }
      if (now < s.address_wait_until) return;
    }
    s.address_wait_until = -1;
    s.refresh_due = false;
    s.refresh_queries = 0;
    s.refresh_at = now + std::int64_t{kRefreshSeconds} * 1000;
    // Kept for the next comparison; it must be copied before rs is moved into the event.
    s.last = rs;
    b.events.send(ServiceResolved{std::move(rs)});
  }

  void tick_browse(Browse& b) {
    if (now >= b.next_query) {
      query({{b.type, kTypePtr, false}});
      b.next_query = now + b.interval;
      // The interval doubles after each query, so they go out at about 0, 1, 3 and 7 seconds,
      // until the gap reaches an hour.
      b.interval = std::min(b.interval * 2, kMaxQueryIntervalMs);
    }
    for (auto it = b.services.begin(); it != b.services.end();) {
      CachedService& s = it->second;
      // A service lives as long as the shortest-lived of its records: with the PTR good until
      // 120000 and the SRV until 90000, it goes at 90000.
      std::int64_t expires = s.ptr_expires;
      if (s.srv_expires) expires = std::min(expires, *s.srv_expires);
      if (s.txt_expires) expires = std::min(expires, *s.txt_expires);
      if (now >= expires) {
        // The iterator moves on before the removal, which invalidates the erased entry's iterator
        // and no other.
        auto gone = it++;
        remove_service(b, gone);
        continue;
      }
      // With records of 120 seconds, the questions go out about 100 and 110 seconds after the
      // report, leaving two chances before expiry. refresh_due then makes the next record that
      // arrives report the service again even if nothing changed.
      if (s.last && now >= s.refresh_at && s.refresh_queries < kRefreshQueries) {
        s.refresh_due = true;
        ++s.refresh_queries;
        s.refresh_at = now + kRefreshRetryMs;
        query({{b.type, kTypePtr, false}, {s.fullname, kTypeSrv, false}, {s.fullname, kTypeTxt, false}});
      }
      if (s.address_wait_until >= 0 || (!s.srv_expires || !s.txt_expires)) evaluate(b, s);
      ++it;
    }
  }

  void tick_registrations() {
    for (auto& reg : registrations) {
      if (reg->phase == Registration::Phase::kLive || now < reg->next_at) continue;
      if (reg->phase == Registration::Phase::kProbing) {
        if (reg->sent < kProbeCount) {
          probe(*reg);
          ++reg->sent;
          reg->next_at = now + kProbeIntervalMs;
          continue;
        }
        // Reached one interval after the last probe with no conflict seen; the first announcement
        // goes out in this same step.
        reg->phase = Registration::Phase::kAnnouncing;
        reg->sent = 0;
      }
      announce(*reg, kRecordTtlSeconds);
      ++reg->sent;
      reg->next_at = now + kAnnounceIntervalMs;
      // The caller is released by the first announcement, without waiting for the second. exchange
      // clears done, so a later removal does not call it again.
      if (reg->sent == 1 && reg->done) std::exchange(reg->done, nullptr)(ok());
      if (reg->sent >= kAnnounceCount) reg->phase = Registration::Phase::kLive;
    }
  }
};

Core::Core(Send send, std::vector<p2p::IpAddress> addresses) : s_(std::make_unique<State>()) {
  s_->send = std::move(send);
  s_->addresses = std::move(addresses);
}

Core::~Core() {
  // A copy, because remove_instance erases from the set being walked. Goodbyes go out from here,
  // so the send callback must still work.
  std::vector<std::uint64_t> ids(s_->instances.begin(), s_->instances.end());
  for (auto id : ids) remove_instance(id);
}

void Core::tick(std::int64_t elapsed_ms) {
  s_->now += elapsed_ms;
  s_->tick_registrations();
  // Expired addresses go before the browses run, so that a report made in this step does not carry
  // them. Hosts left without any are then erased, which frees their place under the limit.
  for (auto& [host, set] : s_->hosts) std::erase_if(set, [&](const auto& e) { return e.second <= s_->now; });
  std::erase_if(s_->hosts, [](const auto& e) { return e.second.empty(); });
  for (auto& b : s_->browses) s_->tick_browse(*b);
}

void Core::receive(std::span<const std::uint8_t> packet) {
  auto message = decode_message(packet);
  if (!message) return;  // not ours to read: dropped
  if (!message->is_response()) {
    s_->answer(*message);
    return;
  }
  s_->check_conflicts(*message);
  std::set<std::string> hosts_changed;
  s_->learn_addresses(*message, hosts_changed);
  for (auto& b : s_->browses) {
    s_->learn_services(*b, *message, hosts_changed);
    // Evaluated after the whole message is in: a packet with PTR, SRV, TXT and addresses gives one
    // complete report instead of several partial ones.
    for (auto& [key, s] : b->services) {
      if (!std::exchange(s.touched, false)) continue;
      s_->evaluate(*b, s);
    }
  }
}

std::uint64_t Core::add_instance() {
  // Numbers start at 1 and are not reused, so an id kept after removal matches no later instance.
  const auto id = s_->next_instance++;
  s_->instances.insert(id);
  return id;
}

void Core::remove_instance(std::uint64_t instance) {
  if (!s_->instances.erase(instance)) return;
  std::vector<std::function<void(Status)>> refused;
  for (auto it = s_->registrations.begin(); it != s_->registrations.end();) {
    if ((*it)->instance != instance) {
      ++it;
      continue;
    }
    // A registration still probing has announced nothing, so there is nothing to take back.
    if ((*it)->phase != Registration::Phase::kProbing) s_->announce(**it, 0);
    if ((*it)->done) refused.push_back(std::move((*it)->done));
    it = s_->registrations.erase(it);
  }
  for (auto it = s_->browses.begin(); it != s_->browses.end();) {
    if ((*it)->instance != instance) {
      ++it;
      continue;
    }
    (*it)->events.close();
    it = s_->browses.erase(it);
  }
  // Called once both lists are settled, so a callback does not run in the middle of the loops
  // above.
  for (auto& done : refused) done(fail("mDNS instance stopped"));
}

std::size_t Core::instance_count() const { return s_->instances.size(); }

void Core::start_registration(std::uint64_t instance, ServiceRecord record, std::function<void(Status)> done) {
  if (!s_->instances.contains(instance)) return done(fail("mDNS instance stopped"));
  for (const auto& reg : s_->registrations) {
    // Checked across the instances of the engine, not just the caller's: they share one host,
    // where a full name can stand for one service.
    if (same_name(reg->record.fullname(), record.fullname())) {
      return done(fail(fmt::format("mDNS service {} is already registered", record.fullname())));
    }
  }
  auto reg = std::make_unique<Registration>();
  reg->instance = instance;
  reg->record = std::move(record);
  reg->next_at = s_->now;  // the first probe goes out at the next step
  reg->done = std::move(done);
  s_->registrations.push_back(std::move(reg));
}

Status Core::unregister(std::uint64_t instance, std::string_view fullname) {
  for (auto it = s_->registrations.begin(); it != s_->registrations.end(); ++it) {
    // An instance can withdraw its own records only; a name registered by another one falls
    // through to the error below.
    if ((*it)->instance != instance || !same_name((*it)->record.fullname(), fullname)) continue;
    if ((*it)->phase != Registration::Phase::kProbing) s_->announce(**it, 0);
    auto done = std::move((*it)->done);
    s_->registrations.erase(it);
    if (done) done(fail("mDNS registration withdrawn"));
    return ok();
  }
  return fail(fmt::format("mDNS service {} is not registered here", fullname));
}

Result<Channel<BrowseEvent>> Core::browse(std::uint64_t instance, std::string_view service_type) {
  if (!s_->instances.contains(instance)) return fail("mDNS instance stopped");
  if (!service_type.ends_with(".local.") || service_type.size() > kMaxName) {
    return fail(fmt::format("mDNS cannot browse {}", service_type));
  }
  auto b = std::make_unique<Browse>();
  b->instance = instance;
  b->type = std::string(service_type);
  b->next_query = s_->now;
  // Sent before the caller has the channel, so it is the first event there.
  b->events.send(OtherEvent{"search started"});
  // Taken before b is moved into the list, after which b is null.
  auto events = b->events;
  s_->browses.push_back(std::move(b));
  return events;
}

std::size_t Core::cached_services() const {
  std::size_t n = 0;
  // A service seen by two browses counts twice, since each keeps its own entry.
  for (const auto& b : s_->browses) n += b->services.size();
  return n;
}

// ---------------------------------------------------------------------------

namespace {

// Turns the core's callbacks into blocking calls. It keeps its driver alive by sharing it, and its
// id ties registrations and browses to it, so that shutdown removes exactly those.
class CoreInstance final : public Instance {
 public:
  explicit CoreInstance(std::shared_ptr<CoreDriver> driver) : driver_(std::move(driver)) {
    driver_->with_core([this](Core& core) { id_ = core.add_instance(); });
  }
  ~CoreInstance() override { shutdown(); }

  Status register_service(const ServiceRecord& record) override {
    expect_may_block("a multicast-DNS registration (it waits for the probes)");
    // Shared because std::function needs a callable that can be copied, and a promise cannot be.
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    driver_->with_core([&](Core& core) {
      core.start_registration(id_, record, [promise](Status s) { promise->set_value(std::move(s)); });
    });
    // The wait is outside with_core on purpose: inside, it would hold up the driver whose ticks
    // have to send the probes.
    return future.get();
  }

  Status unregister_service(std::string_view fullname) override {
    Status out = ok();
    driver_->with_core([&](Core& core) { out = core.unregister(id_, fullname); });
    return out;
  }

  Result<Channel<BrowseEvent>> browse(std::string_view service_type) override {
    // Stands if the driver returns without running the function.
    Result<Channel<BrowseEvent>> out = fail("mDNS instance stopped");
    driver_->with_core([&](Core& core) { out = core.browse(id_, service_type); });
    return out;
  }

  void shutdown() override {
    // The destructor calls this again after an explicit shutdown; the flag keeps the second call
    // from reaching the driver.
    if (std::exchange(stopped_, true)) return;
    driver_->with_core([this](Core& core) { core.remove_instance(id_); });
  }

 private:
  std::shared_ptr<CoreDriver> driver_;
  std::uint64_t id_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Instance> make_core_instance(std::shared_ptr<CoreDriver> driver) {
  return std::make_shared<CoreInstance>(std::move(driver));
}

Result<ServiceRecord> build_service_record(std::string service_type, std::string instance, std::string hostname,
                                           std::uint16_t port, std::vector<std::pair<std::string, std::string>> txt) {
  const bool type_ok = service_type.starts_with("_") &&
                       (service_type.ends_with("._tcp.local.") || service_type.ends_with("._udp.local."));
  if (!type_ok) return fail(fmt::format("mDNS service type {} is not of the form _name._tcp.local.", service_type));
  if (instance.empty() || instance.size() > kMaxLabel) {
    return fail(fmt::format("mDNS instance name must hold 1 to 63 bytes"));
  }
  if (!hostname.ends_with(".local.") || hostname.size() > kMaxName) {
    return fail(fmt::format("mDNS host name {} does not end in .local.", hostname));
  }
  for (const auto& [k, v] : txt) {
    // A TXT string has a one-byte length, and the "=" counts too: a key of 4 bytes allows a value
    // of 250, and 251 is refused.
    if (k.empty() || k.find('=') != std::string::npos || k.size() + 1 + v.size() > 255) {
      return fail(fmt::format("mDNS TXT property {} cannot be written", k));
    }
  }
  ServiceRecord r{std::move(service_type), std::move(instance), std::move(hostname), port, std::move(txt)};
  // Checked on the joined name, because an instance and a type that each pass above can still be
  // too long together.
  if (r.fullname().size() > kMaxName) return fail("mDNS service name longer than 255 bytes");
  return r;
}

}  // namespace kestro::platform::mdns
