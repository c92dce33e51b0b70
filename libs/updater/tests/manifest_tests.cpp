// The envelope and manifest checks, on envelopes signed with the openssl
// command line as the release tooling signs them.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "drovane/updater/manifest.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;

namespace {

// The bytes written into the two fixture executables; VerdictTable hashes them with sha_of so that
// a manifest's digests can match the files on disk.
constexpr std::string_view kTargetExe = "target v1";
constexpr std::string_view kServiceExe = "service v1";

// Suite-wide signing keys are shared by every test, while each test gets a fresh dir_ holding two
// executables, and pairs_ maps the manifest's file names to their paths.
class EnvelopeTest : public ::testing::Test {
 protected:
  // keys_ must exist before the signers because their key files lie under keys_->path(); teardown
  // deletes in reverse order so the directory outlives both signers.
  static void SetUpTestSuite() {
    keys_ = new TempDir("keys");
    signer_ = new CliSigner(keys_->path() / "maker");
    other_ = new CliSigner(keys_->path() / "other");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete signer_;
    delete keys_;
  }
  // VerdictTable calls this again for each case, so it must also restore an executable that an
  // earlier case's prepare step removed.
  void SetUp() override {
    write_file(dir_ / "Drovane", kTargetExe);
    write_file(dir_ / "drovane-service", kServiceExe);
    pairs_ = {{"Drovane", dir_ / "Drovane"}, {"drovane-service", dir_ / "drovane-service"}};
  }

  // The archive entry always has size 1234 and a digest of 64 'a', which CaseTable reads back as
  // archive.size; only the two executable digests vary.
  static std::vector<ListedFile> files(std::string target_sha, std::string service_sha) {
    return {{"Drovane-mac-update.zip", 1234, std::string(64, 'a')},
            {"Drovane", 9, std::move(target_sha)},
            {"drovane-service", 10, std::move(service_sha)}};
  }
  // With the default issued of 1'900'000'000, later than the build stamp 1'796'043'517, and
  // digests of 'b' and 'c' that match neither executable, check yields EnvelopeUpdate.
  static std::string update_manifest(std::uint64_t issued = 1'900'000'000) {
    return manifest_json(1, "2.0.0", issued, files(std::string(64, 'b'), std::string(64, 'c')));
  }
  // The signature covers the exact manifest bytes, and the envelope carries them as a JSON string,
  // so any change to that text after signing fails verification.
  static std::string signed_envelope(const std::string& manifest) {
    return envelope_json(manifest, signer_->sign(manifest));
  }
  // Verification always uses signer_'s key, so anything signed by other_ is refused; the stamp
  // defaults to the built-in build stamp.
  std::expected<EnvelopeVerdict, std::string> check(std::string_view text, std::uint64_t stamp = build_stamp()) {
    return check_update_envelope(text, pairs_, stamp, signer_->key());
  }

  static TempDir* keys_;
  static CliSigner* signer_;
  static CliSigner* other_;
  TempDir dir_{"envelope"};
  std::vector<ExecutablePair> pairs_;
};
TempDir* EnvelopeTest::keys_ = nullptr;
CliSigner* EnvelopeTest::signer_ = nullptr;
CliSigner* EnvelopeTest::other_ = nullptr;

// The cast to unsigned char keeps std::toupper defined for bytes above 0x7F; the result is
// accepted when applied to a signature but never matches when applied to a digest.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pads a JSON text with blanks after its end (still valid JSON) to `size`.
std::string padded(std::string text, std::size_t size) {
  // resize pads with spaces here; a size below the text's length would cut the text instead.
  text.resize(size, ' ');
  return text;
}

}  // namespace

// The size boundary is inclusive: 65536 bytes still parse, while 65537 are refused and the message
// reports the actual size.
TEST_F(EnvelopeTest, CaseTable) {
  const std::string m = update_manifest();
  const std::string sig = signer_->sign(m);
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: an update is found; else the whole error or, ending in '*', its start
  };
  // An odd count of hex digits is a format error, but dropping two digits leaves an even length
  // that decodes to 63 bytes, so that case reaches verification and fails there, as an empty
  // signature does.
  const std::vector<Case> cases = {
      {"valid", envelope_json(m, sig), ""},
      {"exactly 65536 bytes is read", padded(envelope_json(m, sig), 65'536), ""},
      {"65537 bytes", padded(envelope_json(m, sig), 65'537), "목록이 너무 큼(65537바이트)"},
      {"upper-case signature", envelope_json(m, upper(sig)), ""},
      {"record as an array", nlohmann::json::array({m, sig}).dump(), ""},
      {"unknown key ignored",
       R"({"x":[1,{"y":null}],"manifest":)" + nlohmann::json(m).dump() + R"(,"signature":")" + sig + "\"}", ""},
      {"not JSON", "{\"manifest\": ", "목록 형식 오류: *"},
      {"trailing bytes", envelope_json(m, sig) + "x", "목록 형식 오류: *"},
      {"missing signature", nlohmann::json{{"manifest", m}}.dump(),
       "목록 형식 오류: missing field `signature` in struct Envelope"},
      {"repeated key", R"({"manifest":"{}","manifest":)" + nlohmann::json(m).dump() + R"(,"signature":")" + sig + "\"}",
       "목록 형식 오류: duplicate key `manifest`"},
      {"manifest not a string", nlohmann::json{{"manifest", 5}, {"signature", sig}}.dump(),
       "목록 형식 오류: invalid type: integer `5`, expected a string (field `manifest` of struct Envelope)"},
      {"array too short", nlohmann::json::array({m}).dump(),
       "목록 형식 오류: invalid length 1, expected struct Envelope with 2 elements"},
      {"deep nesting", std::string(40, '[') + std::string(40, ']'), "목록 형식 오류: nesting too deep"},
      {"odd number of digits", envelope_json(m, sig.substr(1)), "서명 형식 오류"},
      {"not hexadecimal", envelope_json(m, "zz" + sig.substr(2)), "서명 형식 오류"},
      {"blank added after signing", envelope_json(m + " ", sig), "서명이 맞지 않음"},
      {"63-byte signature", envelope_json(m, sig.substr(2)), "서명이 맞지 않음"},
      {"empty signature", envelope_json(m, ""), "서명이 맞지 않음"},
      {"another key", envelope_json(m, other_->sign(m)), "서명이 맞지 않음"},
      {"signed without the tag", envelope_json(m, signer_->sign(m, false)), "서명이 맞지 않음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(std::holds_alternative<EnvelopeUpdate>(*r));
      EXPECT_EQ(std::get<EnvelopeUpdate>(*r).version, "2.0.0");
      EXPECT_EQ(std::get<EnvelopeUpdate>(*r).archive.size, 1234u);
    } else {
      ASSERT_FALSE(r.has_value());
      // A trailing '*' means prefix match: for the not-JSON case only the prefix up to and
      // including ": " is compared, since the parser's own detail follows.
      if (c.error.back() == '*')
        EXPECT_EQ(r.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Every manifest here is signed with the right key, so each failure comes from reading the
// manifest contents after the signature check passes.
TEST_F(EnvelopeTest, ManifestContentTable) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string error;
  };
  const std::string a64(64, 'a');
  const std::vector<Case> cases = {
      {"format 2", manifest_json(2, "2.0.0", 1'900'000'000, files(a64, a64)), "모르는 목록 형식 2"},
      {"unknown file",
       manifest_json(1, "2.0.0", 1'900'000'000,
                     {{"Drovane-mac-update.zip", 1, a64},
                      {"Drovane", 1, a64},
                      {"drovane-service", 1, a64},
                      {"libevil.dylib", 1, a64}}),
       "허용되지 않은 파일: libevil.dylib"},
      {"no archive", manifest_json(1, "2.0.0", 1'900'000'000, {{"Drovane", 1, a64}, {"drovane-service", 1, a64}}),
       "목록에 Drovane-mac-update.zip 없음"},
      {"no service digest",
       manifest_json(1, "2.0.0", 1'900'000'000, {{"Drovane-mac-update.zip", 1, a64}, {"Drovane", 1, a64}}),
       "목록에 지문 drovane-service 없음"},
      {"not JSON", "format=1", "목록 내용 오류: *"},
      {"format as text", R"({"format":"1","version":"2","issued":1,"files":[]})",
       "목록 내용 오류: invalid type: a string, expected u32 (field `format` of struct Manifest)"},
      {"format above u32", R"({"format":4294967296,"version":"2","issued":1,"files":[]})",
       "목록 내용 오류: invalid value: integer `4294967296`, expected u32 (field `format` of struct Manifest)"},
      {"negative size", R"({"format":1,"version":"2","issued":1,"files":[{"name":"Drovane","size":-1,"sha256":""}]})",
       "목록 내용 오류: invalid value: integer `-1`, expected u64 (field `size` of struct FileEntry)"},
      {"files not a list", R"({"format":1,"version":"2","issued":1,"files":{}})",
       "목록 내용 오류: invalid type: an object, expected a sequence (field `files` of struct Manifest)"},
      {"entry without digest", R"({"format":1,"version":"2","issued":1,"files":[{"name":"Drovane","size":1}]})",
       "목록 내용 오류: missing field `sha256` in struct FileEntry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Because the signature is valid, even non-JSON manifest text produces the content-error
    // prefix rather than the envelope format-error prefix.
    auto r = check(signed_envelope(c.manifest));
    ASSERT_FALSE(r.has_value());
    if (c.error.back() == '*')
      EXPECT_EQ(r.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(EnvelopeTest, RecordsAsArraysAndFirstEntryWins) {
  const std::string a64(64, 'a');
  // The manifest and its entries as arrays in key order; "Drovane" listed
  // twice: the first entry is the one compared.
  const std::string manifest =
      nlohmann::json::array(
          {1, "2.1.0", 1'900'000'000,
           nlohmann::json::array({nlohmann::json::array({"Drovane-mac-update.zip", 77, a64}),
                                  nlohmann::json::array({"Drovane", 9, sha_of(kTargetExe)}),
                                  nlohmann::json::array({"Drovane", 9, a64}),
                                  nlohmann::json::array({"drovane-service", 10, sha_of(kServiceExe)})})})
          .dump();
  // issued 1'900'000'000 is later than the build stamp, yet the verdict is up to date because both
  // compared digests match the files on disk.
  auto r = check(signed_envelope(manifest));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<EnvelopeUpToDate>(*r));
}

// A NUL byte after the text (which JSON libraries are apt to take for the
// text's end) is not JSON as the update server writes it; one byte order mark
// before it is passed over, as update records have always been read, a second
// one is not.
TEST_F(EnvelopeTest, WhatFollowsANulByteIsRefusedAndOneByteOrderMarkPassedOver) {
  const std::string m = update_manifest();
  const std::string envelope = envelope_json(m, signer_->sign(m));
  using namespace std::string_literals;
  // These are the three bytes of a UTF-8 byte order mark.
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // The s suffix keeps the NUL inside the std::string; a plain literal would end at the NUL. The
  // marked and NUL-suffixed manifests are signed as they stand, so only parsing decides those
  // cases.
  const std::vector<Case> cases = {
      {"mark before the envelope", mark + envelope, ""},
      {"mark before the manifest", signed_envelope(mark + m), ""},
      {"two marks before the envelope", mark + mark + envelope, "목록 형식 오류: expected value"},
      {"NUL and more after the envelope", envelope + "\0{}"s, "목록 형식 오류: trailing characters"},
      {"a NUL alone after the envelope", envelope + "\0"s, "목록 형식 오류: trailing characters"},
      {"NUL after the manifest", signed_envelope(m + "\0"s), "목록 내용 오류: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The verdict is the variant index: 0 up to date, 1 installed newer, 2 update. Matching digests
// give 0 whatever the issue time. Differing digests give 1 when issued is at or before the stamp
// 1'796'043'517, and 2 from 1'796'043'518 on.
TEST_F(EnvelopeTest, VerdictTable) {
  const std::string target = sha_of(kTargetExe);
  const std::string service = sha_of(kServiceExe);
  struct Case {
    std::string name;
    std::string target_sha, service_sha;
    std::uint64_t issued;
    std::function<void()> prepare;
    int verdict;  // 0 up to date, 1 installed newer, 2 update
  };
  const std::vector<Case> cases = {
      {"matching, issued long ago", target, service, 1'000, nullptr, 0},
      {"matching, issued later", target, service, 1'900'000'000, nullptr, 0},
      {"differs, issued at the build stamp", target, std::string(64, 'c'), 1'796'043'517, nullptr, 1},
      {"differs, issued before", std::string(64, 'b'), service, 1'000, nullptr, 1},
      {"differs, issued one second later", target, std::string(64, 'c'), 1'796'043'518, nullptr, 2},
      {"upper-case digest never matches", upper(target), service, 1'900'000'000, nullptr, 2},
      {"unreadable executable counts as different", target, service, 1'900'000'000,
       [this] { std::filesystem::remove(dir_ / "drovane-service"); }, 2},
      {"a folder counts as different", target, service, 1'900'000'000,
       [this] {
         std::filesystem::remove(dir_ / "Drovane");
         std::filesystem::create_directory(dir_ / "Drovane");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // prepare runs after the executables have been rewritten and before the check, so whatever it
    // removes is seen only by that case.
    if (c.prepare) c.prepare();
    auto r = check(signed_envelope(manifest_json(1, "2.0.0", c.issued, files(c.target_sha, c.service_sha))));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(static_cast<int>(r->index()), c.verdict);
    // The folder case turns Drovane into a directory, which rewriting a file cannot replace;
    // removing it here lets the next case's SetUp write the file again.
    std::filesystem::remove_all(dir_ / "Drovane");
  }
}

// parse_build_stamp yields 0 for any non-digit character, an empty string, a sign, or a value past
// the u64 maximum; the 23-digit input exceeds the 20 digits that maximum has.
TEST(BuildStamp, ReadsDigitsOnly) {
  EXPECT_EQ(build_stamp(), 1'796'043'517u);
  EXPECT_EQ(parse_build_stamp("1796043517"), 1'796'043'517u);
  EXPECT_EQ(parse_build_stamp("17960x3517"), 0u);
  EXPECT_EQ(parse_build_stamp(""), 0u);
  EXPECT_EQ(parse_build_stamp("-1"), 0u);
  EXPECT_EQ(parse_build_stamp("99999999999999999999999"), 0u);
}

// With the variable unset, the built-in hex key is used. A set value replaces it and is parsed as
// 64 hex digits in either case into 32 bytes.
TEST(UpdateKey, SettingReplacesTheBuiltInKey) {
  unsetenv(kUpdateKeyEnv);
  auto builtin = update_public_key();
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(*builtin, *parse_public_key_hex(kDefaultUpdateKeyHex));

  const std::string mine = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  setenv(kUpdateKeyEnv, mine.c_str(), 1);
  auto set = update_public_key();
  ASSERT_TRUE(set.has_value());
  // Each byte takes two digits, so byte 10 comes from digits 20 and 21, "AA", and byte 31 comes
  // from the final lower-case "ff".
  EXPECT_EQ((*set)[0], 0x00);
  EXPECT_EQ((*set)[10], 0xAA);
  EXPECT_EQ((*set)[31], 0xFF);

  // Empty, too short, non-hex and 66-digit values all give the same error, and none of them falls
  // back to the built-in key.
  for (const char* bad : {"", "0011", "zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00"}) {
    setenv(kUpdateKeyEnv, bad, 1);
    auto r = update_public_key();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "DROVANE_UPDATE_KEY 형식 오류(16진수 64자리여야 함)");
  }
  // Unset again so that later tests in this process read the built-in key.
  unsetenv(kUpdateKeyEnv);
}

// Standard SHA-256 vectors for "" and "abc". Hashing a file agrees with hashing its contents, and
// a missing file yields no value rather than a digest.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir("sha");
  write_file(dir / "f", "abc");
  EXPECT_EQ(sha256_file_hex(dir / "f"), sha256_hex("abc"));
  EXPECT_FALSE(sha256_file_hex(dir / "missing").has_value());
}
