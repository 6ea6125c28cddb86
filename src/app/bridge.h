// The program: start-up, serving and shutdown in their fixed order; returns the exit status
// (0 normal end, 1 run-time failure, 2 configuration error).
#pragma once

#include <string>
#include <vector>

namespace tavrin::app {

int runBridge(const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrin::app
