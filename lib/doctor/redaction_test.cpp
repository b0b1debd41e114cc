#include "doctor/redaction.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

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
      {"access-token=a refresh_token=b Token: c",
       "access-token=<token> refresh_token=<token> Token: <token>"},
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
      {"token = \"a b c\" tail", "token = \"<token>\" tail"},   // to the closing quote
      {R"(password="a \" b" tail)", R"(password="<password>" tail)"},
      {R"({"password": "hunter 2", "api_key":"k", "token": 12345})",
       R"({"password": "<password>", "api_key":"<api-key>", "token": <token>})"},
      {R"(msg="{\"password\":\"pw\"}")", R"(msg="{\"password\":\"<password>")"},
      {"client_secret=abc secret: xyz", "client_secret=<secret> secret: <secret>"},
      {"Authorization: token abc123", "Authorization: token <credentials>"},
      {"authorization: Basic dXNlcjpwYXNz", "authorization: Basic <credentials>"},
      {"git clone https://alice:s3cret@example.com/r.git",
       "git clone https://<credentials>@example.com/r.git"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nb",
       "a\n<private-key>\nb"},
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
      {R"(C:\Users\alice\AppData /Users/alice/x)",
       R"(C:\Users\)" + alice + R"(\AppData /Users/)" + alice + "/x"},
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
  const RedactionRule broken[] = {{"(", {RedactionActionKind::ReplaceMatch, "x"}}};
  EXPECT_FALSE(try_redact_text("abc", broken));
  EXPECT_EQ(redact_text("abc", broken), kRedactionFailed);
  // Empty matches step over whole characters.
  const RedactionRule empty[] = {{"x*", {RedactionActionKind::ReplaceMatch, "-"}}};
  EXPECT_EQ(redact_text("aé", empty), "-a-é-");
}

TEST(Redaction, RunawayMatchFailsClosed) {
  // Catastrophic backtracking reaches the match limit: an error, never a hang or a copy.
  const RedactionRule runaway[] = {{"(a+)+$", {RedactionActionKind::ReplaceMatch, "x"}}};
  const std::string text = std::string(40, 'a') + "b";
  auto r = try_redact_text(text, runaway);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

/// The rules run one after another over the whole text: what the redaction must give.
std::string rule_by_rule(std::string_view text, bool pseudonymize) {
  auto r = try_redact_text(text, secret_rules());
  if (r && pseudonymize) r = try_redact_text(*r, identifier_rules());
  return r ? std::move(*r) : std::string(kRedactionFailed);
}

TEST(Redaction, MatchesOverLinesAndBlocksAsRuleByRule) {
  // Where a redaction that looks at lines could differ from the rules run over the whole
  // text: matches reaching over line breaks, private key blocks, what earlier rules change,
  // characters that fold to ASCII letters, Unicode digits and spaces.
  const struct {
    std::string in, out;  // `out` empty: only the same as rule by rule
  } cases[] = {
      {"password:\n\n   hunter2\nnext 1.2", "password:\n\n   <password>\nnext 1.2"},
      {"token\n=\n\"abc def\"\nx", "token\n=\n\"<token>\"\nx"},
      {"api_key\n\"\n:\n'\nsecret-value\n", ""},
      {"x api_key\n=\nabc\naccess-token:\n  xyz\n",
       "x api_key\n=\n<api-key>\naccess-token:\n  <token>\n"},
      {"Authorization:\n basic\n dXNlcjpwYXNz\nrest",
       "Authorization:\n basic\n <credentials>\nrest"},
      {"Authorization: \"\ntoken\n\tabc\n", ""},
      {"bearer\n\tabcdefgh12\n", "bearer\n\t<bearer-token>\n"},
      {"user\n:\nalice 10.0.0.1\n", "user\n:\n" + P("user", "alice") + " <ipv4>\n"},
      {"DB_USER\n=carol\n", "DB_USER\n=" + P("user", "carol") + "\n"},
      {"msg=\"{\\\"password\\\":\n\\\"pw\\\"}\"", ""},
      {"password:\r\n\r\nhunter2\r\n", "password:\r\n\r\n<password>\r\n"},
      {"x\npassword:", "x\npassword:"},
      {"password:\n", "password:\n"},
      {"secret\n\n", "secret\n\n"},
      {"ghp_0123456789abcdefABCDEF\n=x\n", "<github-token>\n=x\n"},
      {"/home/alice\n:bob\nC:\\Users\\carol\\x", ""},
      {"10.0.0.1\n10.0.0.2\n", "<ipv4>\n<ipv4>\n"},
      // One rule's match over another's.
      {"password=ghp_0123456789abcdefABCDEF token: eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", ""},
      {"Authorization: Bearer eyJa.eyJb.c2ln\nhttps://alice:pw@10.0.0.1/x user=bob@fe80::1", ""},
      {"api_key=\"AKIAABCDEFGHIJKLMNOP\" ssid=aa:bb:cc:dd:ee:ff host=/home/carol", ""},
      // Keys whose match starts before a word that is not the first of the key.
      {R"({"access-token": "a b", "wifi-ssid": "Home Net", "client-secret":'s p', \"x_refresh_token\": 1})",
       R"({"access-token": "<token>", "wifi-ssid": ")" + P("ssid", "Home Net") +
           R"(", "client-secret":'<secret>', \"x_refresh_token\": <token>})"},
      {"fe80::1\n::2\naa:bb:cc:dd:ee:ff\n", "<ipv6>\n<ipv6>\n<mac>\n"},
      // Private key blocks: closed, never closed, their last line changed by an earlier rule
      // (on that line, or reaching it from the line above), two on one line.
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\npassword=x\n-----END RSA PRIVATE "
       "KEY-----\nuser=bob\n",
       "a\n<private-key>\nuser=" + P("user", "bob") + "\n"},
      {"-----BEGIN PRIVATE KEY-----\nabc\npassword=-----END PRIVATE KEY-----\nuser=bob 10.0.0.1\n",
       "<private-key>"},
      {"-----BEGIN PRIVATE KEY-----\npassword:\n-----END PRIVATE KEY-----\ntail 10.0.0.1",
       "<private-key>"},
      {"-----BEGIN PRIVATE KEY----- x -----END PRIVATE KEY----- -----BEGIN EC PRIVATE "
       "KEY-----\nrest\n",
       "<private-key> <private-key>"},
      {"-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----\nrest 10.0.0.1\n", "<private-key>"},
      {"-----BEGIN PRIVATE KEY------END PRIVATE KEY-----\nrest 10.0.0.1\n", ""},
      {"-----BEGIN X PRIVATE KEY-----\n-----END PRIVATE KEY----- -----END X\n10.0.0.1\n", ""},
      {"-----BEGIN PRIVATE KEY\nx\n-----END PRIVATE KEY-----\n10.0.0.1\n", ""},
      // Key words that no separator follows, beside ones that one does (on the line or below).
      {"user default=x user: bob\n", "user default=x user: " + P("user", "bob") + "\n"},
      {"host api_key\n= tok\nhost name=h\n", "host api_key\n= <api-key>\nhost name=h\n"},
      {"x_api-key \\\" = v token2=w passwords: p tokens\t\"z\"\n", ""},
      {"bearer-token abcdefgh12 Bearer\u00a0abcdefgh12 bearer\n\nabcdefgh12\n", ""},
      {"GET /Users/alice/x \\Users\\bob /home/carol ~home/dan HOME=/x users/eve\n", ""},
      // Where a key's match may start: at its run's first byte or a quote right before it; a
      // key word no separator follows before one that one does, in the same run or not.
      {"f(\"password\": x) [token=abc] {'api_key':'k'} x\\\"secret\\\" = s\n", ""},
      {"passwordless password=y tokens_token=z GH_TOKEN_ID GH_TOKEN=t\n", ""},
      {"Bearerx bearer\tabcdefgh12 xbearer abcdefgh12 client client_secret=c\n", ""},
      // Runs of hex digits and colons beside words, alone on their lines or not.
      {"ovix_sdk::device::run\nat ::1\nk::1\n-::1-\naa:bb::cc_\n1:2:3:4:5:6:7:8\nx "
       "1:2:3:4:5:6:7:8x\n",
       "ovix_sdk::device::run\nat <ipv6>\nk::1\n-<ipv6>-\naa:bb::cc_\n<ipv6>\nx "
       "1:2:3:4:5:6:7:8x\n"},
      {"password:\n::1\n-----BEGIN PRIVATE KEY-----\n::1\n",
       "password:\n<password>\n<private-key>"},
      {"aa:bb:cc:dd:ee:ff::1 fe80::1%eth0 ::ffff:10.0.0.1\n", ""},
      // Dotted numbers that are not four numbers of up to three digits, and ones that are.
      {"version 1.2.3 and 41.5 C 0.21 A 12.34.56 at 192.168.100.200\n1234.5.6.7 1.2.3.4.5 "
       "10.0.0.1000 v1.2.3.4\n",
       ""},
      // U+017F and U+212A match "s" and "k" in any case.
      {"pa\u017f\u017fword=x\nto\u212aen:\nabc\n", ""},
      {"u\u017fer\n=\nalice\n", ""},
      {"\u0661\u0662.\u0663.\u0664.\u0665 and password\u00a0:\u3000x\u2028y", ""},
      {std::string(5000, 'a') + " token=" + std::string(3000, 'b') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    for (const bool pseudonymize : {false, true}) {
      const auto expected = rule_by_rule(c.in, pseudonymize);
      ASSERT_NE(expected, kRedactionFailed);
      EXPECT_EQ(redact_log_text(c.in, pseudonymize), expected) << "pseudonymize " << pseudonymize;
    }
    if (!c.out.empty()) {
      EXPECT_EQ(redact_log_text(c.in, true), c.out);
    }
  }
}

// (Over 100 lines for its table of fragments alone: one row per piece a rule looks for.)
TEST(Redaction, MixedFragmentsAsRuleByRule) {
  // Texts drawn at random (fixed seed) from the pieces the rules care about, joined in any
  // order: whatever the neighbours and line breaks, the same as rule by rule.
  static const char* const kFragments[] = {
      "password",
      "PASSWD",
      "token",
      "Token",
      "api_key",
      "api-key",
      "secret",
      "client_secret",
      "Authorization",
      "authorization",
      "Bearer",
      "bearer",
      "basic",
      "license",
      "license_key",
      "user",
      "USERNAME",
      "host",
      "hostname",
      "ssid",
      "wifi_ssid",
      "GH_",
      "access-",
      "refresh_",
      "ghp_0123456789abcdefABCD",
      "github_pat_0123456789abcdef_x",
      "eyJhbGciOi.eyJzdWIi.c2ln",
      "AKIAABCDEFGHIJKLMNOP",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----",
      "-----END PRIVATE KEY-----",
      "-----",
      "https://",
      "al:pw@",
      "/home/",
      "/Users/",
      "C:\\Users\\",
      "10.0.0.1",
      "256.1.2.3",
      "1.2.",
      "aa:bb:cc:dd:ee:ff",
      "fe80::1",
      "::",
      "1:2:3:4:5:6:7:8",
      "%eth0",
      ":",
      "=",
      " ",
      "  ",
      "\t",
      "\n",
      "\n",
      "\n",
      "\n\n",
      "\r\n",
      "\"",
      "'",
      "\\\"",
      "\\",
      "<",
      ">",
      "<token>",
      "<user:abcdef>",
      ",",
      "_",
      "-",
      ".",
      "@",
      "/",
      "x",
      "alice",
      "hunter2",
      "12",
      "abcdefgh12345678",
      "\u00a0",
      "\u3000",
      "\u017f",
      "\u212a",
      "\u00e9",
      "\u0661\u0662",
      "0x1f",
      "{",
      "}",
      "]",
      ")",
      "\\'",
      "wifi-",
      "client-",
      "ghp_",
      "\"access-token\"",
      "\"wifi-ssid\"",
      "'client-secret'",
      "x_",
      "\u00e9_",
      "1",
      "\u0663",
      "<ipv4>",
      "f:",
      "0:",
      "ffff:",
  };
  std::mt19937 gen(20261228);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kFragments) - 1), length(1, 40);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (std::size_t n = length(gen); n > 0; --n) text += kFragments[pick(gen)];
    for (const bool pseudonymize : {false, true}) {
      const auto expected = rule_by_rule(text, pseudonymize);
      ASSERT_EQ(redact_log_text(text, pseudonymize), expected)
          << "pseudonymize " << pseudonymize << " text " << ::testing::PrintToString(text);
    }
  }
}

TEST(Redaction, EachFragmentAtEveryOffsetOfALineAsRuleByRule) {
  // The scanner reads a line 16 bytes at a time and may read on into the next line: each
  // thing a rule looks for, and each near miss, at every offset of a line, across a block's
  // end and at the line's end, with the next line starting right after it.
  static const char* const kFragments[] = {
      "password=hunter2",
      "passwd",
      "Bearer abcdefgh12",
      "bearer",
      "api-key: k",
      "token\n=\nv",
      "user name",
      "/Users/al",
      "\\Users\\al",
      "/home/al",
      "fe80::1",
      "a::b",
      "10.0.0.1",
      "1.2.3",
      "aa:bb:cc:dd:ee:ff",
      "AKIAABCDEFGHIJKLMNOP",
      "eyJa.eyJb.c2ln",
      "ghp_0123456789abcdefABCD",
      "github_pat_0123456789abcdef_x",
      "-----BEGIN PRIVATE KEY-----",
      "https://al:pw@h",
      "pa\u017fsword=x",
      "to\u212aen: y",
      "\u00e9 host=h",
      "ssid\u00a0=s",
      ".",
      "::",
      ":/",
      "--",
  };
  for (const char* fragment : kFragments) {
    for (std::size_t pad = 0; pad <= 40; ++pad) {
      for (const char* next : {"", "\n", "\n1.2.3.4 x", "\n=v", "\n\u017f"}) {
        const std::string text = std::string(pad, ' ') + fragment + next;
        for (const bool pseudonymize : {false, true}) {
          ASSERT_EQ(redact_log_text(text, pseudonymize), rule_by_rule(text, pseudonymize))
              << "pseudonymize " << pseudonymize << " text " << ::testing::PrintToString(text);
        }
      }
    }
  }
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

// A file is redacted to its last byte and no further: files that end exactly at a page's end
// (where reading one byte past the text faults), with what each finder looks at last, and an
// empty file.
TEST(Redaction, AFileIsRedactedToItsLastByteAndNoFurther) {
  test::TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string endings[] = {"password=pw",      "Authorization: Bearer abcdef0123456789",
                                 "addr 2001:db8::1", "host 192.168.10.20",
                                 "user=alice",       "caf\xc3\xa9",
                                 "plain text\n"};
  std::size_t n = 0;
  for (const std::size_t size : {std::size_t{0}, page, 2 * page, 16 * page}) {
    for (const std::string& ending : endings) {
      if (size == 0 && &ending != &endings[0]) break;
      std::string text;
      if (size != 0) {
        const std::string line = "2026-12-20T10:00:00.123Z INFO ovix_sdk::device: frame 1234\n";
        while (text.size() + line.size() + ending.size() <= size) text += line;
        text.append(size - text.size() - ending.size(), 'x');
        text += ending;
        ASSERT_EQ(text.size(), size);
      }
      const auto src = dir.path() / (std::to_string(n) + ".log");
      const auto dst = dir.path() / (std::to_string(n++) + ".out");
      test::write_file(src, text);
      auto sizes = redact_file(src, dst, true);
      ASSERT_TRUE(sizes) << sizes.error().message;
      EXPECT_EQ(test::read_file(dst), redact_log_text(text, true))
          << size << " bytes ending " << ending;
      EXPECT_EQ(sizes->source, size);
    }
  }
}

}  // namespace
}  // namespace ovix::doctor
