// An error text as the plaintext log may show it when the text can hold what
// a remote server sent (a body that echoes the request, and with it the
// question): the leading kind and status and the length of the rest, never
// the rest. Pure text work; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestro::log {

// "CLOUD_ERROR 400 Bad Request: (120 bytes)" for
// "CLOUD_ERROR 400 Bad Request: <120 bytes>": the kind is an upper-case code
// and perhaps a status, before the first ": ". Without such a kind, only
// "(N bytes)".
std::string error_outline(std::string_view message);

}  // namespace kestro::log
