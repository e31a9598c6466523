/*
 * Fakes the account service and its web site on loopback, plays the browser side of a sign-in, and
 * makes the tokens and patch signatures the tests compare against. In a sign-in,
 * StandInBrowser::open starts a thread that reads the port out of the login address, asks the
 * listener there for its favicon, then fetches the login page. FakeCloud's site redirects that
 * fetch to the same port with the one-time token set beforehand. The finished visit is stored
 * under the browser's lock, where first_visit waits for it.
 */
#include "tests/support/fake_cloud.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "base/hex.h"
#include "net/http_client.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {
namespace {

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. One or two bytes left over
// give two or three characters, and the padding brings them to four: "M" (0x4D) gives indexes 19
// and 16, so "TQ", or "TQ==" when padded.
std::string base64url(std::string_view bytes, bool padded) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t keep bytes above 0x7F from being sign-extended into the higher
    // bits.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Writes `failure` just on an error and leaves it alone otherwise, so the caller can test it for
// emptiness afterwards. `effective` may be null.
std::string fetched_body(net::HttpClient& client, std::string url, std::string* effective, std::string* failure) {
  auto reply = client.fetch(net::get(std::move(url)));
  if (!reply) {
    *failure = reply.error().message;
    return {};
  }
  if (effective != nullptr) *effective = reply->effective_url;
  return reply->body;
}

}  // namespace

std::string token_with_payload(std::string_view payload, bool padded) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload, padded) + ".c2lnbmF0dXJl";
}

std::string access_token_expiring(std::int64_t exp, std::string_view tag) {
  return token_with_payload(R"({"exp":)" + std::to_string(exp) + R"(,"sub":")" + std::string(tag) + R"("})");
}

int desktop_port_of(std::string_view url) {
  const std::size_t at = url.find("desktop_port=");
  if (at == std::string_view::npos) return 0;
  int port = 0;
  // 13 is the length of "desktop_port=". from_chars stops at the first non-digit, so
  // "desktop_port=4100&x=1" gives 4100, and a value without leading digits leaves the port at 0.
  const std::string_view digits = url.substr(at + 13);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

FakeCloud::FakeCloud()
    : api_env_("VITE_API_URL", service_.url("/api")),
      site_env_("KESTRO_SITE_URL", site_.url()),
      vite_site_env_("VITE_SITE_URL", std::nullopt) {
  site_.route("GET", "/account/login", [this](const RecordedRequest& request) {
    FakeResponse redirect;
    redirect.status = 302;
    // The handler runs on a connection thread of the site, while the test may be calling
    // set_redirect_ott.
    std::lock_guard lock(mu_);
    redirect.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(desktop_port_of(request.target)) +
                                                  "/auth/callback?ott=" + ott_);
    return redirect;
  });
}

void FakeCloud::set_redirect_ott(std::string encoded) {
  std::lock_guard lock(mu_);
  ott_ = std::move(encoded);
}

std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : service_.requests()) {
    // Compares the path without its query, so "/api/x?y=1" counts as a request to "/x". requests()
    // returns a copy, which is why its elements can be moved out.
    if (request.path == "/api" + std::string(path)) out.push_back(std::move(request));
  }
  return out;
}

StandInBrowser::~StandInBrowser() {
  // The threads write to this object's members, so they have to end before those are destroyed.
  for (auto& thread : threads_) thread.join();
}

Status StandInBrowser::open(std::string_view uri) {
  std::lock_guard lock(mu_);
  // The address is copied into the thread because the caller's view may be gone by the time the
  // thread reads it.
  threads_.emplace_back([this, url = std::string(uri)] {
    Visit visit;
    visit.opened = url;
    net::HttpClient client;
    visit.favicon_page = fetched_body(
        client, "http://127.0.0.1:" + std::to_string(desktop_port_of(url)) + "/favicon.ico", nullptr, &visit.failure);
    // A failed favicon request skips the login page, so `failure` holds the first error and
    // `final_page` stays empty.
    if (visit.failure.empty()) visit.final_page = fetched_body(client, url, &visit.final_url, &visit.failure);
    std::lock_guard done(mu_);
    visits_.push_back(std::move(visit));
    cv_.notify_all();
  });
  return ok();
}

StandInBrowser::Visit StandInBrowser::first_visit() {
  std::unique_lock lock(mu_);
  // There is no time limit: without a call to open() this waits forever. A visit that failed
  // counts too, as it is stored all the same.
  cv_.wait(lock, [&] { return !visits_.empty(); });
  return visits_.front();
}

std::string sign_patch_digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // What gets signed is the 32 raw bytes of the digest, not the text or the digest's hexadecimal
  // form.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  const std::string path = (test_data_dir() / "knowledge_patches" / "signing_key.pem").string();
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, 64> signature{};
  std::size_t size = signature.size();
  // The digest type is null because the key signs its input directly, as Ed25519 does. An
  // unreadable key or a failed call gives an empty string.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) != 1) {
    return {};
  }
  return to_hex(std::span<const std::uint8_t>(signature.data(), size));
}

std::string test_patch_key_hex() {
  std::string hex = read_file(test_data_dir() / "knowledge_patches" / "signing_key.pub.hex");
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

}  // namespace kestro::testing
