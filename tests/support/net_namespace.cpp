/*
 * Prepares the network a test thread sees by running iproute2 commands, whose standard error
 * becomes the failure text. The helpers act on whichever namespace the thread is in, so entering a
 * new one has to come first.
 */
#include "tests/support/net_namespace.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/run_program.h"

namespace kestro::testing {
namespace {

// `ip` with `args`, in the calling thread's namespace (the child inherits it).
Status run_ip(const std::vector<std::string>& args) {
  std::string command = "ip";
  for (const auto& a : args) command += " " + a;
  // Fixed paths are tried, so PATH plays no part; the first executable one decides, and its
  // failure is returned without trying the next.
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (::access(ip, X_OK) != 0) continue;
    const ProgramRun run = run_program(ip, args);
    if (run.exit_code == 0) return ok();
    return fail("`" + command + "` failed: " + run.err);
  }
  return fail("`ip` (iproute2) is not installed");
}

}  // namespace

Status enter_new_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return fail(std::string("cannot make a network namespace (unshare: ") + std::strerror(errno) +
                "); it needs root or CAP_SYS_ADMIN");
  }
  // A new namespace starts with its loopback interface down.
  return run_ip({"link", "set", "lo", "up"});
}

Status enable_loopback_multicast() {
  KESTRO_TRY_STATUS(run_ip({"link", "set", "lo", "multicast", "on"}));
  return run_ip({"route", "add", "224.0.0.0/4", "dev", "lo"});
}

Status add_loopback_address(std::string_view address) {
  return run_ip({"addr", "add", std::string(address), "dev", "lo"});
}

}  // namespace kestro::testing
