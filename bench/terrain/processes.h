// Child processes of the benchmark, and the supervision that takes everything a run set up down
// again on every way out, Ctrl-C included.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrin::bench {

// Runs a program and waits for it: its exit status, or -1. `quiet` drops its output.
int run(const std::vector<std::string>& arguments, bool quiet = false);

// Holds back SIGINT, SIGTERM and SIGHUP in this process; call first thing in main, before
// anything is set up. `runSupervised` then acts on them.
void holdStopSignals();

// Runs `work` in a child process leading a process group of its own and waits for it. A held
// signal ends that group at once (the child and every program it started). Returns the child's
// exit status, or 128 + the signal; either way the whole group has ended.
int runSupervised(const std::function<int()>& work);

}  // namespace tavrin::bench
