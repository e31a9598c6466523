// The credential store of the desktop session: the Secret Service
// (gnome-keyring, KWallet) over D-Bus, through libsecret.
//
// Each entry is one item in the default collection with the attributes
// "target" (user name, full stop, service), "service" and "username"; the
// item's secret is the value's UTF-16LE bytes. Items are found by "target"
// alone and whatever schema wrote them, so entries stored by another program
// (for example with `secret-tool store target NAME.SERVICE ...`) are read too.
//
// A session bus or Secret Service that cannot be reached, and a collection
// that stays locked, are reported as "no storage access"; every other error of
// the service as a platform failure, with libsecret's message as the reason.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace kestro::platform {

std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace kestro::platform
