#include "llm/ollama_sidecar/ollama_process.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>

#include "base/log.h"
#include "companions/companions.h"
#include "endpoints/endpoints.h"
#include "llm/ollama_sidecar/ollama_output.h"
#include "llm/ollama_sidecar/partial_download.h"

namespace kestro::llm {
namespace {

using platform::SidecarEvent;

// One connection attempt to one resolved address.
bool connects(const addrinfo& address, Duration timeout) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (::poll(&wait, 1, static_cast<int>(ms)) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

json::Value launch_reply(bool running, bool launched) {
  json::Value reply;
  reply.member("running") = running;
  reply.member("launched") = launched;
  return reply;
}

}  // namespace

void pump_ollama_output(Channel<SidecarEvent> events) {
  companions::pump_companion_output(std::move(events),
                                    {.on_line = [](const std::string& line) { log_ollama_line(line); },
                                     .on_exit =
                                         [](const std::string& code) {
                                           log::info(kOllamaSidecarTarget, "[OLLAMA] process exited (code {})", code);
                                         }});
}

bool accepts_connections(const std::string& host, std::uint16_t port, Duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) connected = connects(*a, timeout);
  ::freeaddrinfo(found);
  return connected;
}

json::Value launch_ollama_if_needed(const shell::AppHandle& app) {
  const endpoints::HostPort where = endpoints::ollama_host_port();
  if (accepts_connections(where.host, where.port, kLaunchConnectTimeout)) return launch_reply(true, false);
  // A one-command run starts no companion: it would outlive the run.
  if (!companions::companion_starts_allowed(app)) return launch_reply(false, false);
  auto command = platform::find_sidecar(platform::kOllamaSidecar);
  if (!command) return launch_reply(false, false);
  if (partial_download_present()) command->env(kNoPruneVar, "1");
  command->arg("serve");
  auto started = companions::start_detached_companion(app, companions::kOllamaImage, *command);
  if (!started) {
    log::debug(kOllamaSidecarTarget, "[OLLAMA] start failed: {}", started.error().message);
    return launch_reply(false, false);
  }
  return launch_reply(false, true);
}

Status register_ollama_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "launch_ollama_if_needed",
      [](const shell::CommandCall& call) -> shell::Reply { return launch_ollama_if_needed(call.app()); },
      shell::HandlerOptions().run_blocking());
}

}  // namespace kestro::llm
