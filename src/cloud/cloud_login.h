// Password sign-in: the e-mail address and password the user typed go once
// to the account service, and the session tokens it answers are stored. The
// password is never logged, kept or put in an error text.
//
// Blocking (the network and the credential store): the blocking pool or an
// OS thread only. Failures are the message texts below, for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace kestro::platform {
class CredentialStore;
}

namespace kestro::cloud {

inline constexpr std::string_view kIncorrectPassword = "Incorrect email or password.";
inline constexpr std::string_view kLoginWithoutToken = "Login succeeded but no token was returned. Please try again.";
inline constexpr std::string_view kLoginNotSaved = "Could not save credentials. Please try again.";

// The account's e-mail address: the service's "email" when it sends one,
// else `email` exactly as typed. `scheduler` runs the request's time-out.
Result<std::string> cloud_login(platform::CredentialStore& store, Scheduler& scheduler, std::string_view email,
                                std::string_view password);

// A sign-in's refresh token: stored when it is given and not empty; when it
// is missing or empty, or cannot be stored, the entry is deleted so that no
// later renewal spends an earlier account's refresh token. The error is the
// store's text.
Status store_sign_in_refresh_token(platform::CredentialStore& store, const std::optional<std::string>& token);

}  // namespace kestro::cloud
