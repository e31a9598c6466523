# What any host on the link can send us: a multicast-DNS packet, read by the
# message codec and handed to the responder and browser.
kestro_fuzzed_sources(src/platform/mdns/dns_message.cpp src/platform/mdns/mdns_core.cpp
                      src/p2p/discovered_service.cpp src/base/utf8.cpp)
list(APPEND KESTRO_FUZZED_DEPS fmt::fmt)
kestro_fuzz(mdns_packet_fuzz SOURCES mdns_packet_fuzz.cpp DEPS kestro::base)
