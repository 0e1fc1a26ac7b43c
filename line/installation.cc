#include "line/installation.h"

#include <cstdio>
#include <filesystem>

#include "callflow/call_state.h"
#include "host/exit.h"
#include "host/service_files.h"
#include "modem/exitcodes.h"
#include "modem/settings.h"
#include "store/store_host.h"

namespace line {

namespace {

std::string shown(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

bool is_directory(const std::string& path) {
  int err = 0;
  host::list_dir(path, &err);
  return err == 0;
}

}  // namespace

std::string installation_fault(host::Host& h) {
  modem::Settings s;
  try {
    s = modem::read_settings(h);
  } catch (const host::ProgramExit&) {
    return "";
  }
  const std::string voicedir = h.files().host_path(s.voicedir);
  if (!is_directory(voicedir)) return "no voice directory " + shown(voicedir);
  const std::string mailbox = s.voicedir + std::string(callflow::defaultmailbox);
  if (!is_directory(h.files().host_path(mailbox))) {
    return "no mailbox " + std::string(callflow::defaultmailbox) + " in " + shown(voicedir);
  }
  const std::string actiondir = h.files().host_path(s.actiondir);
  if (!is_directory(actiondir)) return "no action directory " + shown(actiondir);
  return "";
}

int check_installation(const std::string& dir) {
  // DIR's full name, with the working directory left as it was: the line enters DIR itself as
  // it starts (a relative DIR is relative to where it was started), and reports one it cannot
  // enter.
  std::string error;
  const std::string here = host::working_dir();
  if (!host::change_dir(dir, &error)) return -1;
  const std::string root = host::working_dir();
  if (!host::change_dir(here, &error)) return -1;
  store::StoreHost h(root);
  const std::string fault = installation_fault(h);
  if (fault.empty()) return -1;
  const std::string line = root + ": not an installation (" + fault +
                           "; lay one out with mervo-init): the line does not start\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return exitcodes::kLineSettings;
}

}  // namespace line
