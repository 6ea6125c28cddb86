// The fault tests run in a network and a mount namespace of their own (made by main before any
// thread starts), so fixed ports and tmpfs mounts never reach the machine. Both need root.
#pragma once

namespace tavrin::faults {

// Enters both namespaces; call once, first thing in main.
void enterPrivateNamespaces();
// Fixed ports (the game interface's 8111) are free to use.
bool privateNetworkReady();
// Mounts made now stay inside this process and its children.
bool privateMountsReady();

}  // namespace tavrin::faults
