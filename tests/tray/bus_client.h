// What a desktop panel asks of a tray item, as a test client: properties, the menu layout, clicks.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::tray::testing {

struct MenuNode {
  int id = 0;
  std::map<std::string, std::string> texts;  // string properties
  std::map<std::string, bool> flags;         // boolean properties
  std::vector<MenuNode> children;
};

class BusClient {
 public:
  explicit BusClient(sd_bus* bus) : bus_(bus) {}
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  bool connected() const { return bus_ != nullptr; }

  // A text property ("s", or "o" for an object path); "<error>" when it cannot be read.
  std::string stringProperty(const std::string& service, const char* path, const char* interface, const char* name,
                             const char* type = "s");
  bool hasOwner(const std::string& name);
  // GetLayout(0, -1, names) of the menu at `path`; the root node, with id -1 when the call failed.
  MenuNode layout(const std::string& service, const char* path, const std::vector<std::string>& names = {});
  // Event(id, eventId, "", 0) on the item's menu; true when it was answered.
  bool menuEvent(const std::string& service, int id, const char* eventId);
  bool activate(const std::string& service);
  // The item's IconPixmap: (size, centre pixel as 0xAARRGGBB) per image.
  std::vector<std::pair<int, unsigned>> iconPixmaps(const std::string& service);

 private:
  sd_bus* bus_;
};

}  // namespace tavrin::tray::testing
