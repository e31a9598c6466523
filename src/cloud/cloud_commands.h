// The UI commands of the cloud session and of both sign-ins, and the session
// that every cloud feature of the program shares.
#pragma once

#include <string>

#include "base/result.h"
#include "cloud/cloud_session.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::cloud {

// The session of the program behind `app`: its runtime's scheduler and the
// one renewal share in its managed state. For handlers that declare the
// credential store.
CloudSession program_cloud_session(const shell::AppHandle& app, platform::CredentialStore& store);

// refresh_cloud_session, cloud_login and start_desktop_login_flow.
Status register_cloud_session_commands(shell::CommandRegistry& registry);

// knowledge_patch_sync (verifying with `patch_signing_key`, 64 hexadecimal
// digits: the build's key in the program), account_status, cloud_request,
// account_sign_out, vault_get_balance and vault_get_history.
Status register_cloud_account_commands(shell::CommandRegistry& registry, std::string patch_signing_key);

}  // namespace kestro::cloud
