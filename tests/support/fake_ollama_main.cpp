// fake-ollama: the fake Ollama of tests/support/fake_ollama.h as a program,
// for tests that start Ollama as a companion. See that header for its use.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/fake_ollama.h"

namespace {

// The port in an OLLAMA_HOST value ("127.0.0.1:11434", "http://host:port");
// 0 when it names none.
int port_of(std::string_view host) {
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return 0;
  int port = 0;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    // Checked after each digit, so the int cannot overflow however long the digits run.
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "serve") {
    std::fputs("usage: fake-ollama serve\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit this mask, so a stop signal stays pending for sigwait below instead of killing
  // the process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads

  const char* host = std::getenv("OLLAMA_HOST");
  if (const char* record = std::getenv("FAKE_OLLAMA_RECORD")) {
    const char* noprune = std::getenv("OLLAMA_NOPRUNE");
    if (std::FILE* file = std::fopen(record, "a")) {
      std::fprintf(file, "serve OLLAMA_HOST=%s OLLAMA_NOPRUNE=%s\n", host != nullptr ? host : "unset",
                   noprune != nullptr ? noprune : "unset");
      std::fclose(file);
    }
  }
  if (const char* silent = std::getenv("FAKE_OLLAMA_SILENT"); silent != nullptr && std::string_view(silent) == "1") {
    return 0;
  }
  // Only the port is taken from the variable; 0 lets the server pick a free one.
  kestro::testing::FakeOllama ollama(host != nullptr ? port_of(host) : 0);
  if (const char* models = std::getenv("FAKE_OLLAMA_MODELS")) {
    std::string_view rest = models;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto eq = item.find('=');
      // Skips items without '=', such as the empty one between two commas. The split is at the
      // first '=', so a path may hold '=' but not a comma.
      if (eq == std::string_view::npos) continue;
      ollama.add_model({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)), {}});
    }
  }
  std::printf("fake-ollama listening on %s\n", ollama.host().c_str());
  // Output to a pipe is buffered, so a parent waiting for this line would not see it without the
  // flush. The models are already added by then.
  std::fflush(stdout);
  int signal = 0;
  // Blocks until a stop signal arrives; returning then destroys the server.
  sigwait(&stop, &signal);
  return 0;
}
