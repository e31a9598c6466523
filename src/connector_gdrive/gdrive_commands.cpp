/*
 * Sends one HTTP request to the backend for each of three shell commands and turns the answer into
 * a result or an error text. A command handler passes the call's app handle to the public function
 * of the same purpose, which goes through ask_backend and then judges status code and body. The
 * handler wraps success as JSON: null for connect and disconnect, the status record for the third.
 * Connect alone also needs a launcher, which its handler picks before the request is sent.
 */
#include "connector_gdrive/gdrive_commands.h"

#include <memory>
#include <utility>

#include "backend/local_secret.h"
#include "connector_gdrive/drive_source.h"
#include "connector_gdrive/gdrive_replies.h"
#include "net/http_client.h"
#include "platform/linux/desktop_services.h"
#include "platform/uri_launcher.h"

namespace kestro::connector_gdrive {
namespace {

// One request to the backend with a client of its own; a failure to send or
// a reply that does not come whole in time is "Backend unreachable: …".
Result<net::HttpResponse> ask_backend(const shell::AppHandle& app, std::string method, std::string_view path,
                                      Duration timeout) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  // The path is appended as it stands, so a base URL ending in "/" gives a target that starts with
  // "//".
  net::HttpRequest request = net::get(backend_base_url() + std::string(path), timeout);
  // net::get fills in address and time-out; replacing the method afterwards lets DELETE share
  // both.
  request.method = std::move(method);
  request.headers.emplace_back(backend::kLocalHeader, *backend::local_secret(app));
  auto reply = client.fetch(std::move(request));
  if (!reply) return fail("Backend unreachable: " + reply.error().message);
  return reply;
}

}  // namespace

bool is_openable_web_address(std::string_view address) {
  const auto host = web_address_host(address);
  return host && !host->empty();
}

Status gdrive_connect(const shell::AppHandle& app, platform::UriLauncher& launcher) {
  KESTRO_TRY(const net::HttpResponse reply, ask_backend(app, "GET", kGoogleAuthPath, kConnectTimeout));
  // The body is parsed before the status code counts, so a 500 with {"error":"x"} still fails with
  // the backend's own "x".
  auto answer = deserialize_auth_url_response(reply.body);
  if (!answer) {
    return fail("Bad response from backend (" + net::status_text(reply.status) + "): " + answer.error().message);
  }
  // An address wins over an error sent with it; the status code is named only when neither is
  // present, as in "Backend returned 200 OK" for {}.
  if (answer->url) {
    if (!is_openable_web_address(*answer->url)) {
      return fail("Could not open browser: " + std::string(kOnlyWebAddresses));
    }
    if (Status opened = launcher.open(*answer->url); !opened) {
      return fail("Could not open browser: " + opened.error().message);
    }
    return ok();
  }
  if (answer->error) return fail(std::move(*answer->error));
  return fail("Backend returned " + net::status_text(reply.status));
}

Status gdrive_disconnect(const shell::AppHandle& app) {
  KESTRO_TRY(const net::HttpResponse reply, ask_backend(app, "DELETE", kGoogleAuthPath, kDisconnectTimeout));
  if (!reply.success()) return fail("Disconnect failed: " + net::status_text(reply.status));
  return ok();
}

Result<GdriveConnectionStatus> gdrive_connection_status(const shell::AppHandle& app) {
  KESTRO_TRY(const net::HttpResponse reply, ask_backend(app, "GET", kGoogleStatusPath, kStatusTimeout));
  if (!reply.success()) return fail("Status endpoint error: " + net::status_text(reply.status));
  auto answer = deserialize_status_response(reply.body);
  if (!answer) return fail("Status parse error: " + answer.error().message);
  GdriveConnectionStatus status;
  if (answer->data && answer->data->drive) {
    status.connected = answer->data->drive->connected;
    status.email = answer->data->drive->account_email;
  }
  // A reply without this part means false, as the defaults above do for absent drive data.
  status.can_connect = answer->can_connect && answer->can_connect->drive;
  return status;
}

namespace {

shell::Reply connect_command(const shell::CommandCall& call) {
  std::shared_ptr<platform::UriLauncher> launcher = call.app().state().get<platform::UriLauncher>();
  // With no managed launcher a default one is made for this call; the local shared_ptr keeps it
  // alive until the open returns.
  if (!launcher) launcher = platform::make_default_handler_launcher();
  KESTRO_TRY_STATUS(gdrive_connect(call.app(), *launcher));
  return json::Value(nullptr);
}

shell::Reply disconnect_command(const shell::CommandCall& call) {
  KESTRO_TRY_STATUS(gdrive_disconnect(call.app()));
  return json::Value(nullptr);
}

shell::Reply status_command(const shell::CommandCall& call) {
  KESTRO_TRY(const GdriveConnectionStatus status, gdrive_connection_status(call.app()));
  return json::to_value(status);
}

}  // namespace

Status register_gdrive_commands(shell::CommandRegistry& registry) {
  const auto blocking = shell::HandlerOptions().run_blocking();
  // A failed add ends the registration, so the names after it are not tried.
  KESTRO_TRY_STATUS(registry.add("gdrive_connect", connect_command, blocking));
  KESTRO_TRY_STATUS(registry.add("gdrive_disconnect", disconnect_command, blocking));
  return registry.add("gdrive_connection_status", status_command, blocking);
}

}  // namespace kestro::connector_gdrive
