// A network namespace of the test's own, so that a program under test can
// listen on its fixed ports (and a test can take them first) without meeting
// a developer's running instance or another test, and so that a test can give
// the loopback interface further addresses. Needs root (or CAP_SYS_ADMIN) and
// iproute2's `ip`; tests skip with the reason where either is missing.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::testing {

// Moves the calling thread into a new network namespace with its loopback
// interface up. Everything the thread starts afterwards — threads, and
// programs such as the served kestro_desktop — lives in it too; threads
// started before stay outside. Call it on the test's main thread before the
// test starts any thread. Fails with a sentence that says why (for a skip).
Status enter_new_network_namespace();

// Lets multicast (224.0.0.0/4) flow on the loopback interface of the
// calling thread's namespace, so multicast-DNS peers there hear each other.
Status enable_loopback_multicast();

// Adds `address` (with its prefix length, "192.0.2.1/32") to the loopback
// interface of the calling thread's namespace.
Status add_loopback_address(std::string_view address);

}  // namespace kestro::testing
