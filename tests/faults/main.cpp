/*
 * Moves the process into private namespaces before GoogleTest runs, and keeps each outcome so that
 * a test can ask whether its isolation is in place.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "faults/namespaces.h"
#include "support/child_process.h"

namespace tavrin::faults {

namespace {
// A failed step leaves its flag false; main runs the tests all the same.
bool network = false;
bool mounts = false;
}  // namespace

void enterPrivateNamespaces() {
  network = testing::enterPrivateNetworkNamespace();
  // Private propagation, so that the test's mounts never show outside.
  mounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool privateNetworkReady() { return network; }
bool privateMountsReady() { return mounts; }

}  // namespace tavrin::faults

int main(int argc, char** argv) {
  tavrin::faults::enterPrivateNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
