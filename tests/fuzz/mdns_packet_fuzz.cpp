// Any bytes as a multicast-DNS packet: the reader refuses or reads them, a
// message it read and can write reads back with the same sections, and the
// engine (a browse and a registration under way) takes it without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/dns_message.h"
#include "platform/mdns/mdns_core.h"

namespace {

using namespace kestro::platform::mdns;

void check_round_trip(std::span<const std::uint8_t> packet) {
  const auto message = decode_message(packet);
  if (!message) return;
  const auto bytes = encode_message(*message);
  if (!bytes) return;  // a name read from the wire that we do not write (a dot inside a label)
  const auto again = decode_message(*bytes);
  if (!again || again->questions.size() != message->questions.size() ||
      again->answers.size() != message->answers.size() || again->additionals.size() != message->additionals.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  check_round_trip(packet);

  Core core([](std::vector<std::uint8_t>) {}, {*kestro::p2p::IpAddress::parse("10.0.0.1")});
  const auto instance = core.add_instance();
  auto events = core.browse(instance, "_kestro._tcp.local.");
  auto record =
      build_service_record("_kestro._tcp.local.", "kestro-master", "kestro-master.local.", 3002, {{"type", "master"}});
  if (!events || !record) std::abort();
  core.start_registration(instance, *record, [](kestro::Status) {});
  core.tick(kTickMs);
  core.receive(packet);
  core.tick(kTickMs * 8);
  core.receive(packet);
  core.tick(130 * 1000);
  if (core.cached_services() > kMaxCachedServices) std::abort();
  return 0;
}
