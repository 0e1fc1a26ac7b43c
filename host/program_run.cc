/*
 * Looks programs up on PATH and runs one to its end, reporting an exit code or a signal number.
 */
#include "host/program_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace host {

std::string find_on_path(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  // The order of names wins over the order of directories: a later name is tried only when no
  // directory has the earlier one.
  for (const std::string& name : names) {
    std::stringstream parts(dirs);
    std::string d;
    while (std::getline(parts, d, ':')) {
      // An empty PATH entry means the current directory.
      std::string full = (d.empty() ? "." : d) + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
  }
  return "";
}

ProgramEnd run_program(const std::vector<std::string>& argv, std::string* error) {
  ProgramEnd end;
  if (argv.empty()) {
    *error = "no program to run";
    return end;
  }
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return end;
  }
  end.started = true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.signalled = WIFSIGNALED(status);
  end.code = end.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return end;
}

}  // namespace host
