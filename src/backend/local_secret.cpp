#include "backend/local_secret.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/hex.h"
#include "base/panic.h"

namespace kestro::backend {
namespace {

// The managed-state cell of the secret.
struct LocalSecret {
  std::string text;
};

}  // namespace

std::string make_local_secret() {
  std::array<unsigned char, kLocalSecretBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a secure random source the backend cannot be trusted with
    // anything; there is no sound way on.
    panic("the system's random source failed");
  }
  std::string text = to_hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::shared_ptr<const std::string> local_secret(const shell::AppHandle& app) {
  auto cell = app.state().get_or_create<LocalSecret>(
      [] { return std::make_shared<LocalSecret>(LocalSecret{make_local_secret()}); });
  return std::shared_ptr<const std::string>(cell, &cell->text);
}

Status register_local_secret_command(shell::CommandRegistry& registry) {
  return registry.add(kGetLocalSecretCommand, [](const shell::CommandCall& call) -> shell::Reply {
    return json::Value(*local_secret(call.app()));
  });
}

}  // namespace kestro::backend
