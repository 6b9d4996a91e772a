/*
 * Checks how YAML text becomes a Config. decodeConfig fills the fields from the text,
 * applyDefaults then replaces zeros that have a default, and readConfig yields the finished result
 * for a file, with its errors worded for the user. The steps are tested apart, so an empty text
 * gives port 0 from the first and 9000 from the last. Other tests cover notices and warnings,
 * broken and unusual YAML, and the agreement between configKeys, the README's table and
 * describeConfig.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "config/config_keys.h"
#include "support/temp_dir.h"

namespace ferrobin {
namespace {

struct DecodeCase {
  const char* name;
  const char* yaml;
  std::function<void(const Config&)> check;  // null when decoding must fail
  // An empty part is found in any message, so a failing case that leaves this out would accept
  // whatever error comes.
  const char* error_part = "";
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class DecodeConfig : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeConfig, Decodes) {
  const auto& c = GetParam();
  auto r = decodeConfig(c.yaml);
  if (c.check) {
    // The ASSERTs guard what follows: the value may be read only after success, the error only
    // after failure.
    ASSERT_TRUE(r) << r.error().message;
    c.check(*r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeConfig,
    ::testing::Values(
        DecodeCase{"Empty", "",
                   [](const Config& c) {
                     // Zero and the empty string stand for "not set" at this stage; the defaults
                     // come later, in applyDefaults.
                     EXPECT_EQ(c.Server.Port, 0);
                     EXPECT_EQ(c.ApiKey, "");
                   }},
        DecodeCase{"CommentsOnly", "# nothing\n\n",
                   [](const Config& c) { EXPECT_EQ(c.Upload.Dir, ""); }},
        DecodeCase{"NullRoot", "~\n", [](const Config& c) { EXPECT_EQ(c.Upload.MaxSize, 0); }},
        DecodeCase{"AllFields",
                   "apikey: s3cret\nserver:\n  port: 8080\n  readTimeout: -5\n  writeTimeout: 7\n"
                   "upload:\n  maxSize: 1024\n  dir: /srv/up\n  allowedFormats: [jpg, PNG]\n"
                   "  chunkTtl: -1\n",
                   [](const Config& c) {
                     EXPECT_EQ(c.ApiKey, "s3cret");
                     EXPECT_EQ(c.Server.Port, 8080);
                     // Negative numbers are kept as given, and so is the letter case of the
                     // formats.
                     EXPECT_EQ(c.Server.ReadTimeout, -5);
                     EXPECT_EQ(c.Server.WriteTimeout, 7);
                     EXPECT_EQ(c.Upload.MaxSize, 1024);
                     EXPECT_EQ(c.Upload.Dir, "/srv/up");
                     EXPECT_EQ(c.Upload.AllowedFormats, (std::vector<std::string>{"jpg", "PNG"}));
                     EXPECT_EQ(c.Upload.ChunkTtl, -1);
                   }},
        DecodeCase{"NumericApiKeyKeepsDigits", "apikey: 00123\n",
                   [](const Config& c) { EXPECT_EQ(c.ApiKey, "00123"); }},
        DecodeCase{"BooleanApiKeyIsItsText", "apikey: true\n",
                   [](const Config& c) { EXPECT_EQ(c.ApiKey, "true"); }},
        DecodeCase{"IntegerForms",
                   "server:\n  port: 0x1F90\n  readTimeout: 0o17\n  writeTimeout: 017\n"
                   "upload:\n  maxSize: 1_000_000\n  chunkTtl: 0b101\n",
                   [](const Config& c) {
                     // 0x1F90 is 8080. Both octal spellings, 0o17 and 017, are 1 * 8 + 7 = 15, so
                     // a leading zero matters here, while the same kind of text in apikey keeps
                     // its digits. Underscores are skipped, and 0b101 is 4 + 1 = 5.
                     EXPECT_EQ(c.Server.Port, 8080);
                     EXPECT_EQ(c.Server.ReadTimeout, 15);
                     EXPECT_EQ(c.Server.WriteTimeout, 15);
                     EXPECT_EQ(c.Upload.MaxSize, 1000000);
                     EXPECT_EQ(c.Upload.ChunkTtl, 5);
                   }},
        DecodeCase{"FractionAndExponentCutTowardZero",
                   "server:\n  port: 80.9\n  readTimeout: -2.7\n  writeTimeout: 1e3\n",
                   [](const Config& c) {
                     // Cut, not rounded: rounding would give 81 and -3.
                     EXPECT_EQ(c.Server.Port, 80);
                     EXPECT_EQ(c.Server.ReadTimeout, -2);
                     EXPECT_EQ(c.Server.WriteTimeout, 1000);
                   }},
        DecodeCase{"Int64Bounds",
                   "upload:\n  maxSize: 9223372036854775807\n  chunkTtl: -9223372036854775808\n",
                   [](const Config& c) {
                     // Both ends of the range must arrive exactly. Going through a double would
                     // turn the upper one into 2^63, which no longer fits; the BeyondInt64 case
                     // gives that very number and must fail.
                     EXPECT_EQ(c.Upload.MaxSize, INT64_MAX);
                     EXPECT_EQ(c.Upload.ChunkTtl, INT64_MIN);
                   }},
        DecodeCase{"UnknownAndMiscasedKeysIgnored",
                   "ApiKey: x\nextra: [1, 2]\nupload:\n  maxsize: 5\n  max_size: 6\n  maxsize: 7\n",
                   [](const Config& c) {
                     // Keys are matched with their letter case, so ApiKey and maxsize set nothing.
                     // The repeated maxsize is no error either, unlike the repeated port in
                     // DuplicateFieldKey, because it names no field.
                     EXPECT_EQ(c.ApiKey, "");
                     EXPECT_EQ(c.Upload.MaxSize, 0);
                   }},
        DecodeCase{"EmptySectionsAndNullValues", "server:\nupload: ~\napikey:\n",
                   [](const Config& c) { EXPECT_EQ(c.Server.Port, 0); }},
        DecodeCase{"EmptyQuotedDir", "upload:\n  dir: \"\"\n",
                   [](const Config& c) { EXPECT_EQ(c.Upload.Dir, ""); }},
        DecodeCase{"DuplicateFieldKey", "server:\n  port: 1\n  port: 2\n", nullptr, "line 3"},
        DecodeCase{"WordForInteger", "server:\n  port: eighty\n", nullptr, "port"},
        DecodeCase{"QuotedNumberForInteger", "server:\n  port: \"80\"\n", nullptr, "port"},
        DecodeCase{"BooleanForInteger", "upload:\n  maxSize: true\n", nullptr, "maxSize"},
        DecodeCase{"ListForInteger", "upload:\n  chunkTtl: [1]\n", nullptr, "chunkTtl"},
        DecodeCase{"BeyondInt64", "upload:\n  maxSize: 9223372036854775808\n", nullptr, "maxSize"},
        DecodeCase{"HugeFloat", "upload:\n  maxSize: 1e30\n", nullptr, "maxSize"},
        DecodeCase{"ScalarForList", "upload:\n  allowedFormats: jpg\n", nullptr, "allowedFormats"},
        DecodeCase{"MappingForList", "upload:\n  allowedFormats: {a: b}\n", nullptr,
                   "allowedFormats"},
        DecodeCase{"ListForSection", "server: [1]\n", nullptr, "server"},
        DecodeCase{"ScalarForSection", "upload: 5\n", nullptr, "upload"},
        DecodeCase{"ListForText", "apikey: [a]\n", nullptr, "apikey"},
        DecodeCase{"ListRoot", "- a\n- b\n", nullptr, "mapping"},
        DecodeCase{"SyntaxErrorGivesLine", "server:\n  port: [1\nupload: 2\n", nullptr, "line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeConfig, GathersEveryContentErrorWithItsLine) {
  auto r = decodeConfig("server:\n  port: x\n  readTimeout: y\nupload:\n  allowedFormats: z\n");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_NE(m.find("line 2"), std::string::npos) << m;
  EXPECT_NE(m.find("line 3"), std::string::npos) << m;
  EXPECT_NE(m.find("line 5"), std::string::npos) << m;
}

TEST(ApplyDefaults, ReplacesOnlyZeros) {
  Config c;
  // A negative number is a value the user chose, not an absent one, so it must survive the
  // defaults.
  c.Server.ReadTimeout = -5;
  c.Upload.ChunkTtl = -1;
  applyDefaults(c);
  EXPECT_EQ(c.Server.Port, 9000);
  EXPECT_EQ(c.Server.ReadTimeout, -5);
  EXPECT_EQ(c.Server.WriteTimeout, 3600);
  EXPECT_EQ(c.Upload.Dir, "./uploads");
  EXPECT_EQ(c.Upload.ChunkTtl, -1);
  // MaxSize has no default and stays 0, which configWarnings reports.
  EXPECT_EQ(c.Upload.MaxSize, 0);
}

TEST(ReadConfig, MissingFileNamesFileAndReason) {
  testing::TempDir dir;
  auto r = readConfig(dir / "config.yaml");
  ASSERT_FALSE(r);
  // The message is built from the outside in: the step, the file, then the failed call with its
  // own path and reason. That is why the path appears twice.
  EXPECT_EQ(r.error().message, "read config " + (dir / "config.yaml") + ": open " +
                                   (dir / "config.yaml") + ": no such file or directory");
}

TEST(ReadConfig, DecodeFailureIsParseConfig) {
  testing::TempDir dir;
  testing::writeFile(dir / "config.yaml", "server:\n  port: x\n");
  auto r = readConfig(dir / "config.yaml");
  ASSERT_FALSE(r);
  // rfind with position 0 looks at the start alone, so this tests for a prefix; the rest of the
  // message is left open.
  EXPECT_EQ(r.error().message.rfind("parse config: ", 0), 0u) << r.error().message;
}

// An empty previous key would let anyone sign: the configuration is refused, naming the entry.
TEST(ReadConfig, ABlankPreviousKeyIsRefused) {
  struct Row {
    const char* yaml;
    const char* message;  // empty: accepted
  };
  // Entries are counted from 1. An entry is blank when it is an empty text, when nothing follows
  // its dash, or when it holds just white space, as the blanks and tab in the third row do.
  const Row rows[] = {
      {"signing:\n  previousKeys: [\"\"]\n",
       "parse config: signing/previousKeys: entry 1 is empty"},
      {"signing:\n  previousKeys:\n    - old-key\n    -\n",
       "parse config: signing/previousKeys: entry 2 is empty"},
      {"signing:\n  previousKeys: [old-key, \"  \\t\"]\n",
       "parse config: signing/previousKeys: entry 2 is empty"},
      {"signing:\n  previousKeys: [old-key, older-key]\n", ""},
      {"apikey: \"\"\n", ""},  // the empty apikey keeps its warning, not a refusal
  };
  for (const auto& row : rows) {
    // A new directory for each row, so no row reads the file of the one before.
    testing::TempDir dir;
    testing::writeFile(dir / "config.yaml", row.yaml);
    auto r = readConfig(dir / "config.yaml");
    if (*row.message == '\0') {
      EXPECT_TRUE(r) << row.yaml << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << row.yaml;
      EXPECT_EQ(r.error().message, row.message) << row.yaml;
    }
  }
}

TEST(ReadConfig, EmptyFileGivesDefaults) {
  testing::TempDir dir;
  testing::writeFile(dir / "config.yaml", "");
  auto r = readConfig(dir / "config.yaml");
  ASSERT_TRUE(r);
  // The same empty text gives 0 in the DecodeConfig cases; here the defaults have been applied.
  EXPECT_EQ(r->Server.Port, 9000);
  EXPECT_EQ(r->Upload.ChunkTtl, 86400);
  EXPECT_EQ(r->Upload.Dir, "./uploads");
}

// The example next to the sources is what `make run` starts with; the README's quick-start stores
// files through it.
// Decodes a text and applies the defaults, as the loader does.
Result<Config> readConfigText(const std::string& text) {
  auto r = decodeConfig(text);
  if (r) applyDefaults(*r);
  return r;
}

TEST(ReadConfig, ShippedExampleServesTheQuickStart) {
  auto r = readConfig(FERROBIN_SHIPPED_CONFIG);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Server.Port, 9000);
  EXPECT_EQ(r->Upload.Dir, "./uploads");
  EXPECT_EQ(r->Upload.ChunkTtl, 86400);
  EXPECT_TRUE(r->Upload.AllowedFormats.empty());
  // At least 1 GiB, that is 2^30 bytes; left out, the limit would be 0 and just empty files could
  // be stored.
  EXPECT_GE(r->Upload.MaxSize, int64_t{1} << 30);
  EXPECT_FALSE(r->ApiKey.empty());
  // The shipped file turns the safety settings on.
  EXPECT_TRUE(r->Signing.Strict);
  EXPECT_EQ(r->Signing.MaxLifetime, 604800);
  EXPECT_TRUE(r->Upload.PrivateChunkArea);
  // The setting is an optional, so this holds only if the file sets it to false; an unset value
  // would not compare equal.
  EXPECT_EQ(r->Server.LogSignatures, false);
  EXPECT_EQ(r->Server.Address, "127.0.0.1");
  EXPECT_EQ(r->Server.HeaderTimeout, 60);
}

// Keys that name no setting are ignored, and noticed for --check-config with the nearest setting
// of their section when it is near enough to be a slip; maxSize 0 is warned of there too.
TEST(DecodeConfig, KeysThatNameNoSettingAreNoticed) {
  std::vector<std::string> notices;
  auto r = decodeConfig(
      "apikey: k\nupload:\n  maxsize: 5\n  dir: up\nserver:\n  cors:\n    maxage: 1\n"
      "  bogusThing: 1\nsigning:\n  stict: true\n",
      &notices);
  // Unknown keys do not make decoding fail; they come back through the notices alone, which the
  // caller asks for with the second argument.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Upload.MaxSize, 0);
  EXPECT_EQ(r->Upload.Dir, "up");
  // The notices follow the order of the text. maxsize differs from maxSize in the case of one
  // letter and stict lacks one, so both get a suggestion; bogusThing is near no setting of its
  // section and gets none.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "upload/maxsize names no setting (did you mean upload/maxSize?)",
                         "server/cors/maxage names no setting (did you mean server/cors/maxAge?)",
                         "server/bogusThing names no setting",
                         "signing/stict names no setting (did you mean signing/strict?)"}));
  EXPECT_EQ(configWarnings(*r, {}),
            std::vector<std::string>{"upload/maxSize is 0: only empty files can be stored"});
  // Any limit above 0 ends the warning, and nothing else in this configuration calls for one.
  r->Upload.MaxSize = 1;
  EXPECT_TRUE(configWarnings(*r, {}).empty());
}

// The signing section and the other safety settings: booleans as YAML has them, defaults for
// absent, null and zero values, errors with their line.
TEST(DecodeConfig, SigningAndSafetySettings) {
  auto none = readConfigText("apikey: k\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Signing.Strict);
  EXPECT_EQ(none->Signing.MaxLifetime, 604800);
  EXPECT_TRUE(none->Signing.PreviousKeys.empty());
  EXPECT_FALSE(none->Upload.PrivateChunkArea);
  EXPECT_FALSE(none->Upload.Durable);
  EXPECT_EQ(none->Server.Address, "");
  EXPECT_EQ(none->Server.MetricsPort, 0);
  // These two stay unset instead of taking a default, so that "not given" can be told from an
  // explicit false or 0.
  EXPECT_FALSE(none->Server.LogSignatures.has_value());
  EXPECT_FALSE(none->Server.ShutdownGrace.has_value());
  auto set = readConfigText(
      "signing:\n  strict: True\n  maxLifetime: 3600\n  previousKeys: [old1, old2]\n"
      "upload:\n  privateChunkArea: !!bool true\n  durable: true\nserver:\n  logSignatures: FALSE\n"
      "  shutdownGrace: 0\n  address: 127.0.0.1\n  metricsPort: 9100\n");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_TRUE(set->Signing.Strict);
  EXPECT_EQ(set->Signing.MaxLifetime, 3600);
  EXPECT_EQ(set->Signing.PreviousKeys, (std::vector<std::string>{"old1", "old2"}));
  EXPECT_TRUE(set->Upload.PrivateChunkArea);
  EXPECT_TRUE(set->Upload.Durable);
  EXPECT_EQ(set->Server.Address, "127.0.0.1");
  EXPECT_EQ(set->Server.MetricsPort, 9100);
  EXPECT_EQ(set->Server.LogSignatures, false);
  // The given 0 must come through as 0; treating it as absent, as is done for the port, would lose
  // it.
  EXPECT_EQ(set->Server.ShutdownGrace, 0);
  // A null, whether written as ~, as null or as nothing after the colon, counts as an absent key:
  // the lifetime gets its default and the optionals stay unset.
  auto nulls = readConfigText(
      "signing:\n  strict: ~\n  maxLifetime:\nserver:\n  logSignatures: null\n"
      "  shutdownGrace: ~\n");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->Signing.Strict);
  EXPECT_EQ(nulls->Signing.MaxLifetime, 604800);
  EXPECT_FALSE(nulls->Server.LogSignatures.has_value());
  EXPECT_FALSE(nulls->Server.ShutdownGrace.has_value());
  // The quoted "yes" is a text and not a boolean, and the second strict repeats the key. Both
  // faults must be reported, each with its own line.
  auto wrong = readConfigText("signing:\n  strict: \"yes\"\n  strict: 1\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("line 2: strict must be true or false"), std::string::npos)
      << wrong.error().message;
  EXPECT_NE(wrong.error().message.find("line 3: key \"strict\" is given twice"), std::string::npos)
      << wrong.error().message;
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

// Streams that are not YAML are refused with the line of the fault, never read as something
// else; each was once taken as a configuration.
TEST(DecodeConfig, BrokenYamlIsRefused) {
  // The text with a NUL needs its length, 13 + 8 + 10 = 31 bytes; without it the string would end
  // at the NUL and leave a valid apikey line. The literal with \x01 is split in two because a
  // following c would be read as another digit of the escape.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"apikey: \"abc\nserver:\n  port: 1\nupload:\n  maxSize: 5\n", "yaml: line "},
      {"server:\n  port: 1\n  invalid\n", "yaml: line 3"},
      {"upload:\n  allowedFormats: [jpg, , png]\n", "yaml: line 2"},
      {"apikey: \"k\"# note\n", "yaml: line 1"},
      {"apikey: \"it\\'s\"\n", "yaml: line 1"},
      {"upload:\n  allowedFormats:\n  - jpg\n  bad\n", "yaml: line "},
      {"apikey: k\n---\nserver: [\n", "yaml: line "},  // a later document is broken
      {std::string("apikey: ab\0c\nserver:\n  port: 1\n", 31), "yaml: line 1: control character"},
      {"apikey: ab\x01"
       "c\n",
       "yaml: line 1: control character U+0001"},
      {"apikey: \xff\n", "yaml: line 1: invalid UTF-8"},
  };
  for (const auto& [text, error] : broken) {
    auto r = decodeConfig(text);
    ASSERT_FALSE(r) << text;
    // The error has to begin with the expected text; where that stops after "line ", the number is
    // left open.
    EXPECT_EQ(r.error().message.rfind(error, 0), 0u) << r.error().message;
  }
}

// What YAML allows and the configuration may use: anchors and aliases, explicit tags, flow
// collections, block scalars, a byte-order mark, further documents (only the first counts), and
// keys that name no field repeated.
TEST(DecodeConfig, WellFormedYamlOfEveryShape) {
  auto r = decodeConfig(
      "\xEF\xBB\xBF"
      "limits: &big 42\nother: 1\nother: 2\n"
      "apikey: |-\n  multi\n  line\n"
      "server: {port: !!int 0x10, trustedProxies: [10.0.0.0/8, *big]}\n"
      "upload:\n  maxSize: *big\n  allowedFormats: [\"jpg\", ~]\n"
      "---\napikey: second\n");
  ASSERT_TRUE(r) << r.error().message;
  // The block scalar keeps its inner line break, and the dash in |- drops the last one. The apikey
  // of the second document has no effect.
  EXPECT_EQ(r->ApiKey, "multi\nline");
  EXPECT_EQ(r->Server.Port, 16);
  // One anchor serves two kinds of field: *big is the number 42 for maxSize and the text "42" in a
  // list of texts.
  EXPECT_EQ(r->Server.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "42"}));
  EXPECT_EQ(r->Upload.MaxSize, 42);
  // A null inside a list is kept as an empty text, so the entries after it would keep their
  // places.
  EXPECT_EQ(r->Upload.AllowedFormats, (std::vector<std::string>{"jpg", ""}));
}

// The README's table of settings and the table the decoder reads name the same settings with
// the same defaults, and --check-config shows each of them.
TEST(ConfigKeys, ReadmeAndCheckConfigFollowTheTable) {
  std::ifstream in(FERROBIN_README);
  ASSERT_TRUE(in);
  std::map<std::string, std::string> documented;  // "server/cors/maxAge" -> "600"
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    // A second-level heading switches the section on or off, so tables elsewhere in the README are
    // not read.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Configuration";
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    // A row such as "| `server/cors/maxAge` | 600 | ..." is cut at its " | " marks, three
    // characters each. The first cell, without backquotes and blanks, is the path, and the second
    // is the default.
    size_t end = line.find(" | ", 2);
    std::string path;
    for (char c : line.substr(2, end - 2)) {
      if (c != '`' && c != ' ') path += c;
    }
    size_t next = line.find(" | ", end + 3);
    documented[path] = line.substr(end + 3, next - end - 3);
  }
  Config config;
  applyDefaults(config);
  std::string shown = describeConfig(config);
  std::string flat = " " + shown;  // every line's start as a space
  // With line breaks as blanks, one search for " port: " finds a name at the start of a line as
  // well as after an indent.
  for (char& c : flat) c = c == '\n' ? ' ' : c;
  for (const auto& key : configKeys()) {
    std::string path(key.path);
    // This must come before documented[path], which would add an empty entry for a path that is
    // not there.
    ASSERT_TRUE(documented.count(path)) << path << " is not in the README";
    EXPECT_EQ(documented[path], shownDefault(key)) << path;
    // Matched rows are taken out, so whatever is left after the loop is a README row without a
    // setting.
    documented.erase(path);
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_NE(flat.find(" " + name + ": "), std::string::npos) << name << "\n" << shown;
  }
  // The message is built only when the check fails, so begin() is not read on an empty map.
  EXPECT_TRUE(documented.empty()) << documented.begin()->first << " names no setting";
  EXPECT_EQ(shown.rfind("apikey: (empty: anyone can sign requests)\nserver:\n  port: 9000\n", 0),
            0u)
      << shown;
}

// The S3 front's settings: off by default, credentials as a list of mappings, an entry without
// its id or secret refused, the secrets never shown.
TEST(DecodeConfig, S3Section) {
  auto none = readConfigText("apikey: k\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->S3.Port, 0);
  EXPECT_EQ(none->S3.Region, "us-east-1");
  EXPECT_EQ(none->S3.Bucket, "uploads");
  auto set = readConfigText(
      "s3:\n  port: 9300\n  bucket: files\n  credentials:\n"
      "    - {accessKeyId: AK1, secretAccessKey: s3cr3t-s3cr3t-s3cr3t}\n"
      "    - accessKeyId: AK2\n      secretAccessKey: other-secret-0123456\n");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->S3.Port, 9300);
  EXPECT_EQ(set->S3.Bucket, "files");
  // The entries below are read by index, so the test must stop here if the count is wrong.
  ASSERT_EQ(set->S3.Credentials.size(), 2u);
  EXPECT_EQ(set->S3.Credentials[1].AccessKeyId, "AK2");
  EXPECT_EQ(set->S3.Credentials[0].SecretAccessKey, "s3cr3t-s3cr3t-s3cr3t");
  const std::string shown = describeConfig(*set);
  EXPECT_NE(shown.find("s3:\n  port: 9300\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  credentials: (2 credentials)\n"), std::string::npos) << shown;
  // The searched text is a repeated piece of the first secret, so showing even a part of it would
  // be noticed; the list appears as a count instead.
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  testing::TempDir dir;
  // Four shapes to refuse: no secret, an empty id, a plain text in place of the list, and a list
  // entry that is not a mapping.
  for (const char* bad : {"s3:\n  credentials:\n    - {accessKeyId: AK1}\n",
                          "s3:\n  credentials:\n    - {accessKeyId: \"\", secretAccessKey: x}\n",
                          "s3:\n  credentials: AK1\n", "s3:\n  credentials:\n    - AK1\n"}) {
    testing::writeFile(dir / "config.yaml", bad);
    auto r = readConfig(dir / "config.yaml");
    EXPECT_FALSE(r) << bad;
    // EXPECT_FALSE lets the loop go on to the other shapes, so the error is read only if there is
    // one.
    if (!r) {
      EXPECT_NE(r.error().message.find("credentials"), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace ferrobin
