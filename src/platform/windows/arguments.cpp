/*
 * Gives the program's arguments as UTF-8, without the program name, by splitting the process's
 * wide command line again. The narrow argv serves only when that split fails.
 */
#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/file.h"

namespace tavrin::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return argc < 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(pathText(std::filesystem::path(wide[i])));
  LocalFree(wide);
  return arguments;
}

}  // namespace tavrin::platform
