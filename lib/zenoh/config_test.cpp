/*
 * Runs tables of inputs through parse_json5 and Config and compares the results with exact
 * expected text. The first two tests call the parser directly, one for accepted forms and one for
 * refusals. The next two insert into a Config and read the key back through get, so they cover
 * parsing, type checks and storage together. The last test changes the mode after the endpoints
 * are set and watches the selected list change. Error messages are compared whole, so a changed
 * wording or byte offset in the parser or in Config shows up here.
 */
#include "zenoh/config.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "zenoh/json5.hpp"

namespace ovix::zenoh {
namespace {

// Comparing compact text makes member order and number spelling part of the check: "5." has to
// come back as 5.0, not 5, and object members are expected in name order whatever order the input
// had.
std::string compact(const base::json::Value& v) { return base::json::to_compact(v); }

TEST(Json5, ReadsTheFormsConfigurationsUse) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"{ router: [\"tcp/0.0.0.0:0\"], peer: ['tcp/0.0.0.0:0'], client: [] }",
       "{\"client\":[],\"peer\":[\"tcp/0.0.0.0:0\"],\"router\":[\"tcp/0.0.0.0:0\"]}"},
      {"true", "true"},
      {" 3000 ", "3000"},
      {"+7", "7"},
      {"0x1F", "31"},
      {"-0x10", "-16"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"[1, 2, ] // trailing comma and comment", "[1,2]"},
      {"/* lead */ 'it\\'s'", "\"it's\""},
      {"\"\\u00e9\"", "\"\xC3\xA9\""},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    auto v = parse_json5(c.text);
    // This has to be an ASSERT because the next line dereferences the result; a refused row ends
    // the test here.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(compact(*v), c.json) << c.text;
  }
}

TEST(Json5, RefusesMalformedValuesWithTheirOffset) {
  struct Case {
    // An owning string is needed because the nesting row is built from temporaries at run time; a
    // plain pointer into them would dangle once the table is initialised.
    std::string text;
    const char* error;
  };
  // Offsets count bytes from 0 and name where the parser stood when it gave up. In "[1 2]" the
  // blank after 1 is skipped first, so the complaint is at 3, where the 2 stands. The invalid
  // UTF-8 row reports 3 because the check runs after the closing quote. In the last row 64 open
  // brackets are accepted and the 65th, at offset 64, is refused.
  const Case cases[] = {
      {"", "unexpected end of text at offset 0"},
      {"tru", "unexpected word at offset 0"},
      {"[1 2]", "expected ',' or ']' at offset 3"},
      {"{a 1}", "expected ':' at offset 3"},
      {"'open", "unterminated string at offset 5"},
      {"1 2", "unexpected text after the value at offset 2"},
      {"0x", "hexadecimal number without digits at offset 2"},
      {"\"\\ud800\"", "lone surrogate in \\u escape at offset 3"},
      {"\"\xff\"", "string is not valid UTF-8 at offset 3"},
      {std::string(65, '[') + std::string(65, ']'), "too deeply nested at offset 64"},
  };
  for (const Case& c : cases) {
    auto v = parse_json5(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(Config, AcceptsTheKeysTheSystemSets) {
  struct Case {
    const char* key;
    const char* value;
    const char* stored;
  };
  // The stored column differs from the value where spelling is not kept: blanks after commas
  // vanish and object members come out sorted by name.
  const Case cases[] = {
      {"listen/endpoints", "{ router: [\"tcp/0.0.0.0:0\"], peer: [\"tcp/0.0.0.0:0\"], client: [] }",
       "{\"client\":[],\"peer\":[\"tcp/0.0.0.0:0\"],\"router\":[\"tcp/0.0.0.0:0\"]}"},
      {"transport/unicast/lowlatency", "true", "true"},
      {"transport/unicast/qos/enabled", "false", "false"},
      {"transport/link/tx/lease", "3000", "3000"},
      {"transport/unicast/open_timeout", "2000", "2000"},
      {"scouting/multicast/address", "\"239.1.2.3:7446\"", "\"239.1.2.3:7446\""},
      {"scouting/multicast/enabled", "false", "false"},
      {"connect/endpoints", "[\"tcp/10.0.0.2:7447\",\"udp/10.0.0.3:7447\"]",
       "[\"tcp/10.0.0.2:7447\",\"udp/10.0.0.3:7447\"]"},
      {"scouting/multicast/autoconnect", "[\"router\"]", "[\"router\"]"},
      {"scouting/gossip/autoconnect", "[\"router\"]", "[\"router\"]"},
      {"mode", "\"router\"", "\"router\""},
      {"listen/endpoints", "[]", "[]"},
      {"connect/endpoints", "[\"unix/127.0.0.1:7447\", \"tcp/[::1]:7447\"]",
       "[\"unix/127.0.0.1:7447\",\"tcp/[::1]:7447\"]"},
  };
  for (const Case& c : cases) {
    // A fresh configuration for each row keeps rows independent, which matters because some keys
    // appear more than once.
    Config config;
    auto r = config.insert_json5(c.key, c.value);
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error();
    ASSERT_NE(config.get(c.key), nullptr);
    EXPECT_EQ(compact(*config.get(c.key)), c.stored) << c.key;
  }
}

TEST(Config, RefusesUnknownKeysWrongTypesAndBadEndpointsLeavingTheValue) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // Rows fail at different stages. An unquoted router is refused by the JSON5 reader before the
  // type of "mode" is looked at, while -1 and 1.5 are well-formed numbers that the lease key
  // itself refuses. The endpoint is quoted in the message as decoded, so the \" of the input
  // appears there as a bare quote.
  const Case cases[] = {
      {"transport/unicast/nagle", "true", "unknown key \"transport/unicast/nagle\""},
      {"transport/unicast/lowlatency", "\"yes\"",
       "\"transport/unicast/lowlatency\" expects a boolean"},
      {"transport/link/tx/lease", "-1",
       "\"transport/link/tx/lease\" expects a whole number of milliseconds"},
      {"transport/link/tx/lease", "1.5",
       "\"transport/link/tx/lease\" expects a whole number of milliseconds"},
      {"mode", "\"server\"", "\"mode\" expects \"peer\", \"router\" or \"client\""},
      {"scouting/multicast/autoconnect", "[\"everyone\"]",
       "\"scouting/multicast/autoconnect\" has an unknown mode \"everyone\""},
      {"connect/endpoints", "[\"tcp/a\\\"b:1\"]",
       "\"connect/endpoints\" invalid endpoint \"tcp/a\"b:1\": invalid host"},
      {"connect/endpoints", "[\"unix/../x\"]",
       "\"connect/endpoints\" invalid endpoint \"unix/../x\": socket names hold letters, digits "
       "and \".:_-\""},
      {"connect/endpoints", "[\"tcp/10.0.0.1:70000\"]",
       "\"connect/endpoints\" invalid endpoint \"tcp/10.0.0.1:70000\": invalid port"},
      {"listen/endpoints", "{ server: [] }", "\"listen/endpoints\" has an unknown mode \"server\""},
      {"connect/endpoints", "[\"quic/1.2.3.4:5\"]",
       "\"connect/endpoints\" invalid endpoint \"quic/1.2.3.4:5\": unknown protocol"},
      {"mode", "router", "invalid JSON5 value for \"mode\": unexpected word at offset 0"},
  };
  for (const Case& c : cases) {
    Config config;
    // The value is copied out as text before the insertion, as a pointer from get would show the
    // later state. An unknown key gives nullptr, and "absent" stands for that, so the final
    // comparison also proves that a refused key was not added.
    const std::string before =
        config.get(c.key) ? compact(*config.get(c.key)) : std::string("absent");
    auto r = config.insert_json5(c.key, c.value);
    ASSERT_FALSE(r.has_value()) << c.key << " = " << c.value;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(config.get(c.key) ? compact(*config.get(c.key)) : std::string("absent"), before);
  }
}

// The endpoints are inserted once and only the mode changes, so the member must be picked when
// listen_endpoints is called, not when the value is inserted. The first expectation relies on the
// default mode being peer. The empty client list must come back empty and not fall back to another
// mode's endpoints.
TEST(Config, EndpointsFollowTheMode) {
  Config config;
  ASSERT_TRUE(config.insert_json5("listen/endpoints",
                                  "{ router: [\"unix/r\"], peer: [\"unix/p\"], client: [] }"));
  EXPECT_EQ(config.listen_endpoints(), std::vector<std::string>{"unix/p"});
  ASSERT_TRUE(config.insert_json5("mode", "\"router\""));
  EXPECT_EQ(config.listen_endpoints(), std::vector<std::string>{"unix/r"});
  ASSERT_TRUE(config.insert_json5("mode", "\"client\""));
  EXPECT_TRUE(config.listen_endpoints().empty());
}

}  // namespace
}  // namespace ovix::zenoh
