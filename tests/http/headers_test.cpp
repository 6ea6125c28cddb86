#include <gtest/gtest.h>

#include <string>

#include "http/message.h"

namespace tavrin::http {
namespace {

std::string listed(const Headers& headers) {
  std::string text;
  for (auto [name, value] : headers) text.append(name).append("=").append(value).append(";");
  return text;
}

TEST(Headers, KeepsOrderAndFindsNamesInAnyCase) {
  Headers headers;
  headers.add("Vary", "Origin");
  headers.add("Content-Type", "text/plain");
  headers.add("vary", "Accept");
  EXPECT_EQ(listed(headers), "Vary=Origin;Content-Type=text/plain;vary=Accept;");
  EXPECT_EQ(headers.view("VARY"), "Origin");
  EXPECT_EQ(headers.values("vary"), (std::vector<std::string>{"Origin", "Accept"}));
  EXPECT_EQ(headers.get("Date"), "");
  EXPECT_FALSE(headers.has("Date"));

  headers.set("VARY", "Cookie");
  EXPECT_EQ(listed(headers), "Content-Type=text/plain;VARY=Cookie;");
}

TEST(Headers, ValueTakenFromTheSameHeadersSurvivesTheirGrowth) {
  const std::string name(100, 'n'), value(30, 'v');
  Headers headers;
  headers.add(name, value);
  // Copies of its own fields move the text several times over; with these sizes one move comes
  // while a name is copied, which leaves the value's view pointing at the old text.
  for (int i = 0; i < 40; ++i) headers.add(headers.at(i).name, headers.at(i).value);
  ASSERT_EQ(headers.size(), 41u);
  for (auto field : headers) EXPECT_EQ(field, (Headers::Field{name, value}));
}

TEST(Headers, ReplacingOneFieldManyTimesKeepsTheOthersAndTheirOrder) {
  Headers headers, same;
  headers.add("First", "1");
  for (int i = 0; i < 1000; ++i) headers.set("Counter", std::to_string(i) + std::string(50, 'x'));
  headers.add("Last", "2");
  same.add("First", "1");
  same.add("Counter", "999" + std::string(50, 'x'));
  same.add("Last", "2");
  EXPECT_EQ(headers, same);
  same.set("last", "2");
  EXPECT_NE(headers, same);  // names keep their letter case
}

// set() whose name and value view the same headers: removing the big field drops enough text that
// the rest is compacted into a new buffer, which the views no longer point into.
TEST(Headers, SetWithViewsOfTheSameHeadersSurvivesTheirCompaction) {
  const std::string big(2000, 'b');
  for (const char* source : {"X-Keep", "X-Big"}) {  // a field that moves; the field being replaced
    SCOPED_TRACE(source);
    Headers headers;
    headers.add("X-Big", big);
    headers.add("X-Keep", "kept");
    const std::string expected = headers.get(source);
    headers.set(headers.at(0).name, headers.view(source));
    EXPECT_EQ(headers.get("X-Big"), expected);
    EXPECT_EQ(headers.get("X-Keep"), "kept");
    EXPECT_EQ(headers.size(), 2u);
  }
}

}  // namespace
}  // namespace tavrin::http
