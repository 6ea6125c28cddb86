/*
 * Joins request URLs as plain text: `path` must begin with "/" and nothing gets percent-encoded.
 */
#include "extui/upstream.h"

namespace tavrin::extui {

std::string Selection::url(std::string_view path, std::string_view rawQuery) const {
  std::string text = scheme + "://" + hostPort();
  text += path;
  if (!rawQuery.empty()) {
    text += '?';
    text += rawQuery;
  }
  return text;
}

}  // namespace tavrin::extui
