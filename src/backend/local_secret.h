// The per-run local secret that the program and its backend companion trust
// each other by: made once per process from the operating system's random
// source, handed to the backend in its environment when it starts, and sent
// back on every request the backend reserves for this program in the header
// kLocalHeader.
//
// The secret lives in the managed state of the application and nowhere
// else: it is never written to a file, a log or the standard streams.
// Any thread may call these functions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::backend {

inline constexpr std::string_view kLocalHeader = "x-kestro-local";
inline constexpr std::size_t kLocalSecretBytes = 32;
inline constexpr std::string_view kGetLocalSecretCommand = "get_local_secret";

// The local secret: 64 lower-case hexadecimal characters. The first call
// makes it; every later call, from any thread, gets the same text.
std::shared_ptr<const std::string> local_secret(const shell::AppHandle& app);

// 32 fresh random bytes as 64 lower-case hexadecimal characters.
std::string make_local_secret();

// Registers the command that replies the secret as text: to the window's
// front end, and on the headless channel to the socket's own user (the
// socket is 0600), where invoke prints it only as the command's answer.
Status register_local_secret_command(shell::CommandRegistry& registry);

}  // namespace kestro::backend
