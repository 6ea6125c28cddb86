/*
 * Exercises the weapon selection document through a Bridge: a call without a method reads it, a
 * PUT with a JSON body replaces the selected id. Replies are compared with the state kept in the
 * Bridge, so a refusal must show both in the status and in an unchanged revision. Table cases get
 * a fresh Bridge, while the revision test keeps one across its steps because it is about
 * accumulated state.
 */
#include <gtest/gtest.h>

#include "presentation_fixture.h"

namespace tavrin::presentation {
namespace {

using testing::Bridge;
using testing::From;

// Pastes the id in without JSON escaping, so a caller passes escapes ready-made: "cannon_1\\n"
// puts a backslash and an n into the body, which JSON reads as a line feed.
std::string weaponPut(const std::string& id) {
  return R"({"schema_version":1,"selected_weapon_id":")" + id + R"("})";
}

TEST(ServeWeaponSelection, FreshStateDocument) {
  Bridge bridge;
  auto reply = bridge.weapon(From::desktop);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
  // Compares the whole text, which also pins the key order, the absent spaces and the final
  // newline.
  EXPECT_EQ(reply.body, "{\"schema_version\":1,\"revision\":0,\"selected_weapon_id\":\"\"}\n");
}

TEST(ServeWeaponSelection, PutBodies) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"valid", weaponPut("cannon_1"), 200},
      {"all allowed characters", weaponPut("Az09_.-"), 200},
      {"128 characters", weaponPut(std::string(128, 'k')), 200},
      {"129 characters", weaponPut(std::string(129, 'k')), 400},
      {"empty id", weaponPut(""), 400},
      {"space", weaponPut("a b"), 400},
      {"slash", weaponPut("a/b"), 400},
      {"non-ASCII letter", weaponPut("caf\xc3\xa9"), 400},
      {"escaped line feed after the id", weaponPut("cannon_1\\n"), 400},
      {"missing id", R"({"schema_version":1})", 400},
      {"id not a string", R"({"schema_version":1,"selected_weapon_id":7})", 400},
      {"id null", R"({"schema_version":1,"selected_weapon_id":null})", 400},
      {"schema version 2", R"({"schema_version":2,"selected_weapon_id":"cannon_1"})", 400},
      {"schema version missing", R"({"selected_weapon_id":"cannon_1"})", 400},
      {"schema version with fraction", R"({"schema_version":1.0,"selected_weapon_id":"cannon_1"})", 400},
      {"schema version as text", R"({"schema_version":"1","selected_weapon_id":"cannon_1"})", 400},
      {"extra key", R"({"schema_version":1,"selected_weapon_id":"cannon_1","revision":0})", 400},
      {"key in other case", R"({"schema_version":1,"Selected_Weapon_ID":"cannon_1"})", 400},
      {"text after the value is not examined", weaponPut("cannon_1") + " trailing {", 200},
      {"array", R"([1])", 400},
      {"not JSON", "cannon_1", 400},
      {"empty body", "", 400},
      {"unfinished object", R"({"schema_version":1,)", 400},
  };
  for (const auto& c : cases) {
    // A new Bridge starts at revision 0, so an accepted body must give exactly 1, whatever earlier
    // cases did.
    Bridge bridge;
    auto reply = bridge.weapon(From::desktop, "PUT", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store") << c.name;
    auto after = bridge.state.weaponSelection();
    if (c.status == 200) {
      EXPECT_EQ(reply.integer("revision"), 1) << c.name;
      EXPECT_EQ(after.revision, 1u) << c.name;
    } else {
      EXPECT_EQ(reply.body, "weapon selection rejected\n") << c.name;
      EXPECT_EQ(after.revision, 0u) << c.name;
      EXPECT_EQ(after.selectedWeaponID, "") << c.name;
    }
  }
}

// A body may be longer than 1024 bytes as long as its JSON value ends within them. The last case
// has 5052 bytes but is accepted, since its object closes at byte 52.
TEST(ServeWeaponSelection, BodyLimitCountsOnlyWhereTheValueEnds) {
  // The object's closing brace is the body's 1024th byte, or its 1025th.
  auto padded = [](std::size_t size) {
    std::string body = R"({"schema_version":1,"selected_weapon_id":"cannon_1")";
    // The spaces go inside the object, before its brace. The text so far is 51 bytes, so size 1024
    // takes 972 spaces and the brace makes 1024.
    body += std::string(size - body.size() - 1, ' ');
    return body + "}";
  };
  ASSERT_EQ(padded(1024).size(), 1024u);
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {padded(1024), 200},
      {padded(1025), 400},
      {weaponPut("cannon_1") + std::string(5000, 'x'), 200},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    EXPECT_EQ(bridge.weapon(From::desktop, "PUT", c.body).status, c.status) << c.body.size();
  }
}

TEST(ServeWeaponSelection, RevisionSequenceOverHttp) {
  Bridge bridge;
  struct Step {
    const char* id;
    int revision;
  } steps[] = {{"cannon_1", 1}, {"cannon_1", 1}, {"cannon_2", 2}};
  // Putting the id already selected succeeds but keeps the revision: cannon_1 twice stays at 1,
  // and only cannon_2 moves it to 2.
  for (const auto& step : steps) {
    auto reply = bridge.weapon(From::desktop, "PUT", weaponPut(step.id));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"schema_version\":1,\"revision\":" + std::to_string(step.revision) +
                              ",\"selected_weapon_id\":\"" + step.id + "\"}\n");
  }
  // Reads back as a different kind of caller, which must see the selection the desktop made.
  EXPECT_EQ(bridge.weapon(From::loopbackNoOrigin).json().at("selected_weapon_id").as_string(), "cannon_2");
}

}  // namespace
}  // namespace tavrin::presentation
