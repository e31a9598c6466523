// Any bytes as the body of a handshake frame: the ClientHello, ServerHello
// and ClientProof readers and the nonce decoder. Every refusal carries the
// handshake's prefix; a nonce that decodes is exactly 64 hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tcp_sync/handshake.h"

namespace {

using namespace kestro::tcp_sync;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void check_refusal(const R& result) {
  if (!result) check(result.error().message.rfind("sync handshake: ", 0) == 0);
}

void check_nonce(const std::string& text) {
  const auto nonce = decode_handshake_nonce(text);
  check_refusal(nonce);
  check(nonce.has_value() ==
        (text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView frame(data, size);
  const auto client_hello = read_client_hello(frame);
  check_refusal(client_hello);
  if (client_hello) check_nonce(client_hello->nonce);
  const auto server_hello = read_server_hello(frame);
  check_refusal(server_hello);
  if (server_hello) check_nonce(server_hello->nonce);
  check_refusal(read_client_proof(frame));
  check_nonce(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
