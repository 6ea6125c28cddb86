/*
 * Lists the machine's network adapters with their names, state and addresses.
 * listNetworkInterfaces fetches Windows' linked list into one buffer, asks separately which
 * interface carries the default route, and then copies each adapter into an entry of its own. The
 * list's pointers lead into that buffer, so it must outlive the walk.
 */
#include "platform/network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/address_text.h"

#include <string>
#include <vector>

namespace tavrin::platform {

namespace {

// With -1 as input length the terminator is counted: "Wi-Fi" gives 6, and the last byte is dropped
// again. A length of 1 or less means empty text or a failed conversion.
std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

std::string addressText(const IP_ADAPTER_UNICAST_ADDRESS& unicast) {
  return addressWithPrefix(unicast.Address.lpSockaddr, unicast.OnLinkPrefixLength);
}

// The interface index Windows would send a public IPv4 address through: the default route's. The
// address is a documentation one (192.0.2.1), which no LAN holds; nothing is sent. 0 when none.
DWORD defaultRouteInterfaceIndex() {
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_addr.s_addr = htonl(0xC0000201u);
  DWORD index = 0;
  if (GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&outside), &index) != NO_ERROR) return 0;
  return index;
}

}  // namespace

core::Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the calls; a few tries are enough.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // When the buffer is too small, the call stores the needed size in `size`, and the next try
    // allocates that much.
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // No adapters is an empty list, not an error. A buffer still too small after three tries falls
  // to the error below.
  if (result == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (result != NO_ERROR) return core::fail("list network interfaces: system error " + std::to_string(result));

  const DWORD routed = defaultRouteInterfaceIndex();
  std::vector<NetworkInterface> interfaces;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetworkInterface entry;
    entry.name = narrow(adapter->FriendlyName);
    if (entry.name.empty()) entry.name = adapter->AdapterName ? adapter->AdapterName : "";
    entry.up = adapter->OperStatus == IfOperStatusUp;
    entry.running = entry.up;  // Windows's operational state "up" already means connected
    // An adapter without IPv4 has IfIndex 0, the same value that stands for no default route; the
    // first test keeps the two from matching.
    entry.defaultRoute = routed != 0 && adapter->IfIndex == routed;
    entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      // An address that gives no text is left out, and the adapter is still listed.
      if (std::string text = addressText(*unicast); !text.empty()) entry.addresses.push_back(std::move(text));
    }
    interfaces.push_back(std::move(entry));
  }
  return interfaces;
}

}  // namespace tavrin::platform
