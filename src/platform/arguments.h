// The program's command-line arguments as UTF-8 text, without the program name.
#pragma once

#include <string>
#include <vector>

namespace tavrin::platform {

// POSIX: argv as given. Windows: the UTF-16 command line, since argv holds only the ANSI code
// page's rendering of it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace tavrin::platform
