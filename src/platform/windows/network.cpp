#include "platform/network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/address_text.h"

#include <string>
#include <vector>

namespace tavrin::platform {

namespace {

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

}  // namespace

core::Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the calls; a few tries are enough.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (result != NO_ERROR) return core::fail("list network interfaces: system error " + std::to_string(result));

  std::vector<NetworkInterface> interfaces;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    NetworkInterface entry;
    entry.name = narrow(adapter->FriendlyName);
    if (entry.name.empty()) entry.name = adapter->AdapterName ? adapter->AdapterName : "";
    entry.up = adapter->OperStatus == IfOperStatusUp;
    entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      if (std::string text = addressText(*unicast); !text.empty()) entry.addresses.push_back(std::move(text));
    }
    interfaces.push_back(std::move(entry));
  }
  return interfaces;
}

}  // namespace tavrin::platform
