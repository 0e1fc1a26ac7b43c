/*
 * Loads the two integers of the table over the struct's defaults, ending the program if the
 * settings file is bad, and then takes the lock from the environment.
 */
#include "callflow/owner_limits.h"

#include <string>

#include "config/settings_file.h"
#include "host/exit.h"
#include "host/service_files.h"

namespace callflow {

OwnerLimits read_owner_limits(host::Host& h) {
  OwnerLimits limits;
  const std::string path = h.files().host_path(std::string(config::kSettingsFileName));
  try {
    config::SettingsTable call = config::SettingsTable::load(
        path, "call", {"password_key_limit", "password_failures_per_call"});
    limits.password_key_limit =
        static_cast<int>(call.integer("password_key_limit", limits.password_key_limit, 1, 255));
    limits.password_failures_per_call = static_cast<int>(
        call.integer("password_failures_per_call", limits.password_failures_per_call, 1, 1000));
  } catch (const config::SettingsError& e) {
    h.console().write_line(std::string("MERVO: ") + e.what());
    host::exit_program(host::kBadNumber);
  }
  // Only the exact text 1 locks; an unset variable gives the empty default and leaves the call
  // unlocked, as 0 does.
  limits.locked = host::get_env(kOwnerLockedVariable, "") == "1";
  return limits;
}

}  // namespace callflow
