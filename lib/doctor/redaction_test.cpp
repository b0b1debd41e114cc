#include "doctor/redaction.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::doctor {
namespace {

std::string P(std::string_view label, std::string_view value) { return pseudonym(label, value); }

TEST(Redaction, PseudonymAndHash) {
  // The digest covers salt, label, ":" and value; the label separates user from host.
  const auto digest = base::sha256_hex(std::string(kPseudonymSalt) + "user:alice");
  EXPECT_EQ(P("user", "alice"), "<user:" + digest.substr(0, 6) + ">");
  EXPECT_NE(P("user", "alice").substr(6), P("host", "alice").substr(6));
  EXPECT_EQ(hash_identifier("box"), base::sha256_hex(std::string(kPseudonymSalt) + "box"));
  EXPECT_EQ(hash_identifier("box").size(), 64u);
  EXPECT_EQ(kPseudonymSalt.size(), 4u);
}

TEST(Redaction, SecretCases) {
  const std::string jwt = "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl";
  const struct {
    std::string in, out;
  } cases[] = {
      // The listed rules.
      {"Bearer " + jwt, "Bearer <jwt>"},
      {"auth: bearer\tabcdefgh", "auth: bearer\t<bearer-token>"},
      {"bearer abcdefg", "bearer abcdefg"},  // 7 characters stay
      {R"(password="hunter2" next)", R"(password="<password>" next)"},
      {"passwd: 'hunter2'", "passwd: '<password>'"},
      {"PASSWORD = x1,y", "PASSWORD = <password>,y"},
      {"API-KEY: abc api_key=d apikey=e", "API-KEY: <api-key> api_key=<api-key> apikey=<api-key>"},
      {"license_key=L1 licensekey: L2 License=L3",
       "license_key=<license> licensekey: <license> License=<license>"},
      {"access-token=a refresh_token=b Token: c", "access-token=<token> refresh_token=<token> Token: <token>"},
      {"password:\nhunter2", "password:\n<password>"},  // whole text, not line by line
      {"key AKIAABCDEFGHIJKLMNOP end", "key <aws-key> end"},
      {"key akiaabcdefghijklmnop end", "key akiaabcdefghijklmnop end"},
      {"xtoken=abc 1token=abc", "xtoken=abc 1token=abc"},  // glued to a letter or digit
      {"", ""},
      {"nothing to see here: 1.2", "nothing to see here: 1.2"},
      // Ours.
      {"GH_TOKEN=abc123 csrf_token=x", "GH_TOKEN=<token> csrf_token=<token>"},
      {"GH_TOKEN=ghp_0123456789abcdefABCDEF", "GH_TOKEN=<github-token>"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijkl", "<github-token>"},
      {"password\u00a0=hunter2", "password\u00a0=<password>"},  // no-break space
      {"token = \"a b c\" tail", "token = \"<token>\" tail"},    // to the closing quote
      {R"(password="a \" b" tail)", R"(password="<password>" tail)"},
      {R"({"password": "hunter 2", "api_key":"k", "token": 12345})",
       R"({"password": "<password>", "api_key":"<api-key>", "token": <token>})"},
      {R"(msg="{\"password\":\"pw\"}")", R"(msg="{\"password\":\"<password>")"},
      {"client_secret=abc secret: xyz", "client_secret=<secret> secret: <secret>"},
      {"Authorization: token abc123", "Authorization: token <credentials>"},
      {"authorization: Basic dXNlcjpwYXNz", "authorization: Basic <credentials>"},
      {"git clone https://alice:s3cret@example.com/r.git", "git clone https://<credentials>@example.com/r.git"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nb", "a\n<private-key>\nb"},
      {"-----BEGIN PRIVATE KEY-----\nMIIB cut off", "<private-key>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_log_text(c.in, false), c.out);
  }
}

TEST(Redaction, IdentifierCases) {
  const auto alice = P("user", "alice");
  const struct {
    std::string in, out;
  } cases[] = {
      {"user=alice dir=/home/alice/x", "user=" + alice + " dir=/home/" + alice + "/x"},
      {R"(C:\Users\alice\AppData /Users/alice/x)", R"(C:\Users\)" + alice + R"(\AppData /Users/)" + alice + "/x"},
      {R"(user="alice")", R"(user=")" + alice + R"(")"},
      {"username: bob", "username: " + P("user", "bob")},
      {"host=alice", "host=" + P("host", "alice")},
      {"ssid=HomeNet", "ssid=" + P("ssid", "HomeNet")},
      {"at 10.0.0.1, 1.2.3.4 and 255.255.255.255", "at <ipv4>, <ipv4> and <ipv4>"},
      {"256.1.1.1", "256.1.1.1"},
      {"mac AA:bb:CC:dd:EE:0f", "mac <mac>"},
      {"aa-bb-cc-dd-ee-ff aabbccddeeff", "aa-bb-cc-dd-ee-ff aabbccddeeff"},
      // Ours.
      {R"({"host":"box1","ssid":"Home Net","user": "bob"})",
       R"({"host":")" + P("host", "box1") + R"(","ssid":")" + P("ssid", "Home Net") +
           R"(","user": ")" + P("user", "bob") + R"("})"},
      {"DB_USER=carol", "DB_USER=" + P("user", "carol")},
      {"fe80::1%eth0 up", "<ipv6> up"},
      {"2001:db8:0:0:0:0:2:1", "<ipv6>"},
      {"[::1]:8080", "[<ipv6>]:8080"},
      {"::ffff:10.0.0.1.", "<ipv6>."},
      {"at 12:30:45 in std::string", "at 12:30:45 in std::string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_log_text(c.in, true), c.out);
  }
  EXPECT_EQ(redact_log_text("user=alice /home/alice 10.0.0.1", false),
            "user=alice /home/alice 10.0.0.1");
}

TEST(Redaction, InvalidUtf8AndOwnRules) {
  EXPECT_EQ(redact_log_text("\xff password=x", false), "\xef\xbf\xbd password=<password>");
  auto r = try_redact_log_text("\xff", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");
  // A pattern that does not compile fails the redaction; the text falls back to the mark.
  const RedactionRule broken[] = {{"(", {RedactionActionKind::replace_match, "x"}}};
  EXPECT_FALSE(try_redact_text("abc", broken));
  EXPECT_EQ(redact_text("abc", broken), kRedactionFailed);
  // Empty matches step over whole characters.
  const RedactionRule empty[] = {{"x*", {RedactionActionKind::replace_match, "-"}}};
  EXPECT_EQ(redact_text("aé", empty), "-a-é-");
}

TEST(Redaction, RunawayMatchFailsClosed) {
  // Catastrophic backtracking reaches the match limit: an error, never a hang or a copy.
  const RedactionRule runaway[] = {{"(a+)+$", {RedactionActionKind::replace_match, "x"}}};
  const std::string text = std::string(40, 'a') + "b";
  auto r = try_redact_text(text, runaway);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}



TEST(Redaction, RedactFile) {
  test::TempDir dir;
  const auto src = dir.path() / "in.log";
  test::write_file(src, "user=alice password=pw\n");
  const auto dst = dir.path() / "out" / "deep" / "in.log";
  auto sizes = redact_file(src, dst, true);
  ASSERT_TRUE(sizes) << sizes.error().message;
  const std::string expected = "user=" + P("user", "alice") + " password=<password>\n";
  EXPECT_EQ(test::read_file(dst), expected);
  EXPECT_EQ(sizes->source, 23u);
  EXPECT_EQ(sizes->redacted, expected.size());

  // Invalid UTF-8: fails, the old destination stays, no temporary file is left.
  test::write_file(src, "ok\xc3(");
  auto bad = redact_file(src, dst, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(test::read_file(dst), expected);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dst.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  const auto fresh = dir.path() / "fresh.log";
  EXPECT_FALSE(redact_file(src, fresh, true));
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A link as the source is never read through.
  test::write_file(src, "fine\n");
  std::filesystem::create_symlink(src, dir.path() / "link.log");
  EXPECT_FALSE(redact_file(dir.path() / "link.log", dir.path() / "l.out", false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "l.out"));
}

}  // namespace
}  // namespace ovix::doctor
