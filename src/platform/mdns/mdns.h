// Multicast-DNS service discovery: a responder that publishes service
// records and a browser that resolves the records of one service type.
//
// Instances are logical: several share one engine (one socket, one cache of
// host addresses), each with its own registrations and browses. Dropping or
// stopping an instance says goodbye for its records and closes its browse
// streams. Every member may be called from any thread except a runtime task
// thread: register_service waits for the probes (under a second of pauses).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "p2p/discovered_service.h"

namespace kestro::platform::mdns {

// The lifetime written into every record we publish.
inline constexpr std::uint32_t kRecordTtlSeconds = 120;
// A record we cache is asked for again this long after it arrived, so a
// service that is still there is resolved anew before it would expire.
inline constexpr std::uint32_t kRefreshSeconds = 100;
// What the network can make one browse keep.
inline constexpr std::size_t kMaxCachedServices = 512;
inline constexpr std::size_t kMaxCachedHosts = 512;
inline constexpr std::size_t kMaxAddressesPerHost = 16;

// A record to publish, as build_service_record checked it.
struct ServiceRecord {
  std::string service_type;  // "_kestro._tcp.local."
  std::string instance;      // "kestro-master"
  std::string hostname;      // "kestro-master.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in this order

  std::string fullname() const { return instance + "." + service_type; }
};

// Checks the parts of a record: a service type of the form "_name._tcp.local."
// or "_name._udp.local.", an instance name of 1 to 63 bytes, a host name
// ending in ".local.", TXT keys that are not empty and hold no "=", and
// each "key=value" within 255 bytes.
Result<ServiceRecord> build_service_record(std::string service_type, std::string instance, std::string hostname,
                                           std::uint16_t port, std::vector<std::pair<std::string, std::string>> txt);

struct ServiceResolved {
  p2p::ResolvedService service;
};
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
// Search started and the like; carries nothing a caller acts on.
struct OtherEvent {
  std::string what;
};
using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved, OtherEvent>;

class Instance {
 public:
  virtual ~Instance() = default;
  // Probes the name three times, then announces the record with the
  // addresses of the engine's interfaces. A name that another host
  // answers for is refused with an error text that names it.
  virtual Status register_service(const ServiceRecord& record) = 0;
  // Says goodbye for a record this instance registered.
  virtual Status unregister_service(std::string_view fullname) = 0;
  // Browses one service type until the instance stops.
  virtual Result<Channel<BrowseEvent>> browse(std::string_view service_type) = 0;
  // Goodbyes for every record, then closes every browse stream.
  virtual void shutdown() = 0;
};

using InstanceFactory = std::function<Result<std::shared_ptr<Instance>>()>;

// The interfaces the engine speaks on, from KESTRO_MDNS_INTERFACES: unset
// or empty, every interface that is up and multicast-capable but loopback;
// "none", no interface at all (nothing is sent, nothing received); else a
// comma-separated list of interface names.
inline constexpr const char* kInterfacesVar = "KESTRO_MDNS_INTERFACES";

// An instance on the process's one Linux engine (UDP port 5353 of the
// group 224.0.0.251, IPv4, shared with a desktop's own responder). The engine
// starts with the first instance and stops with the last. Fails when a
// named interface does not exist or the socket cannot be opened.
Result<std::shared_ptr<Instance>> create_linux_instance();

}  // namespace kestro::platform::mdns
