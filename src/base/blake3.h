// BLAKE3 digests (the official C implementation) as lower-case hex text, for
// bytes in memory or fed block by block. Any thread; a hasher is used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestro {

inline constexpr std::size_t kBlake3HexDigits = 64;

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  void update(std::string_view bytes);
  // The 256-bit digest of everything fed so far, as 64 hex digits.
  std::string hex_digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The BLAKE3 digest (256 bits) of `data` as 64 lower-case hex digits.
std::string blake3_hex(std::string_view data);

}  // namespace kestro
