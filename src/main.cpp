/*
 * Starts the TLS library before anything else, then runs the bridge, whose result becomes the exit
 * status.
 */
#include <string>
#include <vector>

#include "app/bridge.h"
#include "platform/arguments.h"
#include "platform/tls_library.h"

int main(int argc, char** argv) {
  tavrin::platform::startTlsLibrary();
  return tavrin::app::runBridge(argc > 0 ? argv[0] : "tavrin-bridge", tavrin::platform::commandLineArguments(argc, argv));
}
