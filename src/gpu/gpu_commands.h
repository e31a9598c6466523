// The graphics commands of the front end.
#pragma once

#include "base/json/record.h"
#include "gpu/gpu.h"
#include "shell/dispatch.h"

namespace kestro::gpu {

// The profile's JSON object: the eight keys in declaration order.
json::Value accel_profile_value(const AccelProfile& profile);

// get_accel_profile: the profile, detected afresh on every call.
Status register_gpu_commands(shell::CommandRegistry& registry);

}  // namespace kestro::gpu
