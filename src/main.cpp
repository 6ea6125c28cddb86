#include <string>
#include <vector>

#include "app/bridge.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrin::app::runBridge(argc > 0 ? argv[0] : "tavrin-bridge", args);
}
