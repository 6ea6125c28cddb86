/*
 * Writes a status snapshot as one line of JSON, member by member in call order, so moving a call
 * changes the document. It computes nothing: counts and totals go out as the snapshot holds them.
 */
#include "terrain/cache_status.h"

#include "core/json_writer.h"

namespace tavrin::terrain {

namespace {

void writeMap(core::JsonWriter& json, const MapCacheStatus& map) {
  json.beginObject();
  json.key("id").string(map.id);
  json.key("state").string(map.state);
  json.key("cached_bytes").integer(map.cachedBytes);
  json.key("total_bytes").integer(map.totalBytes);
  // Left out rather than written empty, so the presence of the member alone tells that the map has
  // an error.
  if (!map.error.empty()) json.key("error").string(map.error);
  json.key("selected").boolean(map.selected);
  json.endObject();
}

}  // namespace

std::string cacheStatusJSON(const LocalCacheStatus& status) {
  core::JsonWriter json;
  json.beginObject();
  json.key("supports_map_priority").boolean(true);
  json.key("schema_version").integer(1);
  json.key("state").string(status.state);
  if (!status.revision.empty()) json.key("revision").string(status.revision);
  json.key("map_count").integer(status.mapCount);
  json.key("cached_map_count").integer(status.cachedMapCount);
  json.key("selected_map_count").integer(status.selectedMapCount);
  json.key("selected_cached_map_count").integer(status.selectedCachedMapCount);
  json.key("object_count").integer(status.objectCount);
  json.key("cached_object_count").integer(status.cachedObjectCount);
  json.key("total_bytes").integer(status.totalBytes);
  json.key("cached_bytes").integer(status.cachedBytes);
  json.key("maps").beginArray();
  // Entries keep the order of the vector; sorting by id is up to whoever fills it.
  for (const auto& map : status.maps) writeMap(json, map);
  json.endArray();
  // A default-constructed time stands for "not checked yet" and must not reach the client as a
  // real date.
  if (status.lastCheckedAt != core::SystemTime{})
    json.key("last_checked_at").string(core::formatRFC3339(status.lastCheckedAt));
  if (!status.error.empty()) json.key("error").string(status.error);
  json.endObject();
  return json.line();
}

}  // namespace tavrin::terrain
