// Query strings and posted forms as the pairing page reads and writes them: keys in ascending byte
// order, each with its values in the order they came; "+" stands for a space.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tray {

using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct ParsedForm {
  FormValues values;
  bool ok = true;  // false when a pair held a bad escape or a ";"; such pairs are skipped
};

// "a=1&b=x+y". Empty pieces are skipped; a piece without "=" is a key with an empty value.
ParsedForm parseForm(std::string_view text);

// The first value of `key`, or "" when absent.
std::string firstValue(const FormValues& values, std::string_view key);

// Space as "+", every byte but ASCII letters, digits, "-", "_", "." and "~" as "%XX".
std::string queryEscape(std::string_view text);

// "key=value&..." in ascending key order, values in their order, both escaped.
std::string encodeForm(const FormValues& values);

}  // namespace tavrin::tray
