# What a workstation-sync peer or a typed pairing code can hand us: the plain
# and sealed frame readers, the three handshake message readers with the
# nonce decoder, and the pairing-code reader.
kestro_fuzzed_sources(src/tcp_sync/frames.cpp src/tcp_sync/memory_stream.cpp src/tcp_sync/handshake.cpp
                      src/tcp_sync/pairing_code.cpp src/text/unicode.cpp src/base/json/reader.cpp
                      src/base/json/value.cpp src/base/utf8.cpp src/base/hex.cpp)
list(APPEND KESTRO_FUZZED_DEPS ICU::uc fmt::fmt OpenSSL::Crypto)
foreach(_target sync_frames handshake_messages pairing_code)
  kestro_fuzz(${_target}_fuzz SOURCES ${_target}_fuzz.cpp DEPS kestro::base)
endforeach()
