// The secret file an older connector scheme left in the application data
// folder ("connector/local-secret"): connectors now authenticate by token,
// so the start-up deletes it. Never stops the start-up.
#pragma once

#include "shell/app_handle.h"

namespace kestro::connectors {

// Deletes the file when it exists (INFO line with its path); a failed
// deletion is a WARN line; an unresolvable folder or a missing file is
// silent. The folder "connector" stays.
void remove_legacy_connector_secret(const shell::AppHandle& app);

}  // namespace kestro::connectors
