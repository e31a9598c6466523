/*
 * Binds the cloud functions to the command names the front end calls. Each handler builds its
 * session from the call, runs one function and turns the result into a JSON reply or an error. The
 * session object is made anew each time, while the renewal share inside it comes from the
 * program's managed state, so calls that run side by side meet in the same one. The handlers wait
 * on the credential store and the network, so they are all registered to run blocking.
 */
#include "cloud/cloud_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "cloud/account.h"
#include "cloud/cloud_login.h"
#include "cloud/desktop_login.h"
#include "cloud/knowledge_patches.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "platform/linux/desktop_services.h"
#include "platform/uri_launcher.h"

namespace kestro::cloud {
namespace {

// Every command here waits on the credential store and the network.
shell::HandlerOptions needs_token_store() {
  // Declaring the store here is what lets a handler call call.state<CredentialStore>(); a command
  // registered without these options must not use call_session.
  return shell::HandlerOptions().state<platform::CredentialStore>("store").run_blocking();
}

// The opener the program registered (the window's, a test's stand-in), else
// the desktop's default handler.
std::shared_ptr<platform::UriLauncher> opener_of(const shell::AppHandle& app) {
  // A registered launcher wins over the default one. The shared pointer is returned so that the
  // caller keeps the launcher alive while it is in use.
  if (auto registered = app.state().get<platform::UriLauncher>()) return registered;
  return platform::make_default_handler_launcher();
}

// The session of a command that declared the credential store.
CloudSession call_session(const shell::CommandCall& call) {
  return program_cloud_session(call.app(), call.state<platform::CredentialStore>());
}

// Unwraps the Result into a Reply, handing the error on unchanged.
shell::Reply reply_of(Result<json::Value> answer) {
  if (!answer) return fail(std::move(answer).error());
  return std::move(*answer);
}

}  // namespace

CloudSession program_cloud_session(const shell::AppHandle& app, platform::CredentialStore& store) {
  // The share is created by whichever call comes first and found again by later ones. A separate
  // share for each session would leave two simultaneous renewals unaware of each other.
  return CloudSession{store, app.runtime().scheduler(), *app.state().get_or_create<RenewalShare>()};
}

Status register_cloud_session_commands(shell::CommandRegistry& registry) {
  // A failed registration returns at once, so the commands after it are not added and the caller
  // has to treat the registry as incomplete.
  KESTRO_TRY_STATUS(registry.add(
      "refresh_cloud_session",
      [](const shell::CommandCall& call) -> shell::Reply {
        auto token = ensure_fresh_session(program_cloud_session(call.app(), call.state<platform::CredentialStore>()));
        if (token) return json::Value(std::move(*token));
        // No session is no error for the front end.
        if (token.error().message == kAuthRequired) return json::Value();
        return fail(std::move(token).error());
      },
      needs_token_store()));
  KESTRO_TRY_STATUS(registry.add(
      "cloud_login",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(std::string email,
                   cloud_login(call.state<platform::CredentialStore>(), call.app().runtime().scheduler(),
                               call.text("email"), call.text("password")));
        return json::Value(std::move(email));
      },
      needs_token_store()));
  return registry.add(
      "start_desktop_login_flow",
      [](const shell::CommandCall& call) -> shell::Reply {
        // Held in a local because DesktopLogin is given the launcher by dereference, and the flow
        // uses it until the sign-in ends.
        const auto opener = opener_of(call.app());
        KESTRO_TRY(std::string email, start_desktop_login_flow(DesktopLogin{
                                          call.app().runtime(), call.state<platform::CredentialStore>(), *opener, {}}));
        json::Object answer;
        answer.insert_or_assign("email", json::Value(std::move(email)));
        return json::Value(std::move(answer));
      },
      needs_token_store());
}

Status register_cloud_account_commands(shell::CommandRegistry& registry, std::string patch_signing_key) {
  // The key moves into the handler and lives as long as the registration. This command also writes
  // to the database, so it declares the pool on top of the store.
  KESTRO_TRY_STATUS(registry.add(
      "knowledge_patch_sync",
      [key = std::move(patch_signing_key)](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(const std::uint64_t count,
                   sync_knowledge_patches(call.state<db::DbPool>(), call_session(call), key));
        return json::Value(count);
      },
      needs_token_store().state<db::DbPool>("db")));
  KESTRO_TRY_STATUS(registry.add(
      "account_status",
      [](const shell::CommandCall& call) -> shell::Reply { return account_status(call_session(call)); },
      needs_token_store()));
  KESTRO_TRY_STATUS(registry.add(
      "cloud_request",
      [](const shell::CommandCall& call) -> shell::Reply {
        std::optional<json::Value> body;
        // An absent body and an explicit null both leave `body` empty, which a POST then sends as
        // {}.
        if (const json::Value* given = call.arg("body"); given != nullptr && !given->is_null()) body = *given;
        return reply_of(cloud_request(call_session(call), call.text("method"), call.text("path"), body));
      },
      needs_token_store()));
  KESTRO_TRY_STATUS(registry.add(
      "account_sign_out",
      [](const shell::CommandCall& call) -> shell::Reply {
        account_sign_out(call.state<platform::CredentialStore>());
        // Sign-out has nothing to report, so the answer is an empty object, whatever was stored
        // before.
        return json::Value(json::Object());
      },
      needs_token_store()));
  KESTRO_TRY_STATUS(registry.add(
      "vault_get_balance",
      [](const shell::CommandCall& call) -> shell::Reply { return reply_of(vault_get_balance(call_session(call))); },
      needs_token_store()));
  // "page" is checked by the command layer; every page reads the same list.
  return registry.add(
      "vault_get_history",
      [](const shell::CommandCall& call) -> shell::Reply { return reply_of(vault_get_history(call_session(call))); },
      needs_token_store());
}

}  // namespace kestro::cloud
