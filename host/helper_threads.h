// Helper threads for long runs of system calls (the status of each of thousands of files):
// never more than the processors this process may run on, each started with every signal held
// off it, so that the program's handlers run on its own thread as before.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace host {

// The processors this process may run on (taskset, cgroup cpusets), at least 1.
size_t usable_processors();

// How many threads a long run is shared among: at most eight, and never more than the
// processors (on one, the run stays on its own thread).
size_t threads_to_use();

// Starts `count` threads running `f`, with every signal held off them.
std::vector<std::thread> start_helpers(size_t count, const std::function<void()>& f);

}  // namespace host
