// The credentials file and the cloud requester made from it: what is read,
// every refusal with its message, the defaults, and the key and the
// passwords of URLs, which no log record may ever contain (the requester's
// creation line is the plugin lifecycle's test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "QelCredentials.h"
#include "QelLogUrls.h"
#include "QelTarnwickssEngine.h"
#include "apr_pool_test.h"
#include "brillify/BrillCloudRequester.h"
#include "log_capture.h"
#include "test_root.h"

namespace fs = std::filesystem;
using corvex_test::LogCapture;
using TARNWICKSS::Engine;

namespace {

constexpr const char* kKey = "k3y-that-never-appears";

class CredentialsTest : public corvex_test::AprPoolTest {
 protected:
  void SetUp() override {
    AprPoolTest::SetUp();
    MakeRoot("credentials", {"conf", "data", "var"});
    layout_ = apt_default_dir_layout_create(root_.c_str(), pool_);
    engine_ = std::make_unique<Engine>("TARNWICKSS");
    Write("conf/tarnwickss.xml", "<tarnwickss subscription-key-file=\"credentials.json\"/>");
  }

  void TearDown() override {
    // The engine destroys its requester on its own thread's shutdown, which
    // these tests never start.
    engine_->DestroyBrillRequester();
    engine_.reset();
    // Whatever happened, at whatever priority: never the key.
    EXPECT_EQ(0u, log_.Count(kKey));
    AprPoolTest::TearDown();
  }

  void Write(const std::string& relative, const std::string& content) {
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }

  std::string CredentialsPath() const { return root_ + "/data/credentials.json"; }

  // Writes the credentials file, configures the engine with it and creates
  // the requester; only the creation's log records are kept.
  bool Create(const std::string& content) {
    engine_->DestroyBrillRequester();
    Write("data/credentials.json", content);
    EXPECT_TRUE(engine_->LoadConfig("tarnwickss.xml", "tarnwickss", layout_, pool_)) << log_.WarningText();
    log_.Clear();
    const bool created = engine_->CreateBrillRequester();
    EXPECT_EQ(created, engine_->requester() != nullptr);
    return created;
  }

  // The warnings logged, one per line.
  std::string Warnings() const { return log_.WarningText(); }

  apt_dir_layout_t* layout_ = nullptr;
  LogCapture log_;
  std::unique_ptr<Engine> engine_;
};

std::string WithKey(const std::string& members) {
  return "{\"client-key\": \"" + std::string(kKey) + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

TEST_F(CredentialsTest, ReadsTheWholeFileWhenThereIsOne) {
  std::string content;
  EXPECT_FALSE(Engine::LoadCredentialsFile(root_ + "/data/absent.json", content));
  EXPECT_EQ(1u, log_.Exact("Failed to Open Credentials File " + root_ + "/data/absent.json", APT_PRIO_WARNING));

  Write("data/empty.json", "");
  EXPECT_FALSE(Engine::LoadCredentialsFile(root_ + "/data/empty.json", content));
  EXPECT_EQ(1u, log_.Exact("Failed to Read Credentials File " + root_ + "/data/empty.json", APT_PRIO_WARNING));
  // A folder opens but reads nothing.
  EXPECT_FALSE(Engine::LoadCredentialsFile(root_ + "/data", content));
  EXPECT_EQ(1u, log_.Exact("Failed to Read Credentials File " + root_ + "/data", APT_PRIO_WARNING));

  std::string big(5000, ' ');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Write("data/big.json", big);
  ASSERT_TRUE(Engine::LoadCredentialsFile(root_ + "/data/big.json", content));
  EXPECT_EQ(big, content);
}

TEST_F(CredentialsTest, ContentThatIsNotOneJsonObjectIsAParseFailure) {
  const std::string cases[] = {
      "[" + WithKey("\"client-id\": \"id\"") + "]",
      // Junk after byte 4096; a file above the limit; nesting that must not recurse.
      WithKey("\"client-id\": \"id\"") + std::string(5000, ' ') + "x",
      WithKey("\"client-id\": \"id\"") + std::string(TARNWICKSS::kMaxCredentialsFileBytes, ' '),
      std::string(100000, '['),
      WithKey("\"client-id\": \"id\"") + " x",
      WithKey("\"client-id\": \"id\"") + std::string("\0x", 2),
      "/* note */ " + WithKey("\"client-id\": \"id\""),
      WithKey("\"client-id\": \"id\","),
      WithKey("\"client-id\": \"caf\xE9\""),
      // UTF-8 bytes, but not what they escape.
      WithKey("\"client-id\": \"\\uDFFF\""),
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 60));
    EXPECT_FALSE(Create(content));
    EXPECT_EQ(1u, log_.Warnings()) << Warnings();
    EXPECT_EQ(1u, log_.Exact("Failed to Parse Credentials File " + CredentialsPath(), APT_PRIO_WARNING));
  }
}

TEST_F(CredentialsTest, IdAndKeyMustBeNonEmptyStringsOfTheRootObject) {
  struct Case {
    std::string content;
    const char* missing;
  };
  const Case cases[] = {
      {"{}", "client-id"},  // both missing: only the id is reported
      {WithKey("\"client-id\": 42"), "client-id"},
      {WithKey("\"Client-Id\": \"id\""), "client-id"},
      {WithKey("\"client-id\": \"\""), "client-id"},
      {WithKey("\"inner\": {\"client-id\": \"id\"}"), "client-id"},
      {"{\"client-id\": \"id\"}", "client-key"},
      {"{\"client-id\": \"id\", \"client-key\": \"\"}", "client-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_FALSE(Create(c.content));
    EXPECT_EQ(1u, log_.Warnings()) << Warnings();
    EXPECT_EQ(1u, log_.Exact("Missing Required Parameter [" + std::string(c.missing) + "] in " + CredentialsPath(),
                             APT_PRIO_WARNING));
  }
}

TEST_F(CredentialsTest, OptionalMembersDefaultAndTheFirstOfRepeatedNamesCounts) {
  // A byte-order mark, a repeated name, a NUL inside a value, members of
  // other types and trailing white space.
  ASSERT_TRUE(Create("\xEF\xBB\xBF" +
                     WithKey(std::string(5000, ' ') +  // what matters lies beyond byte 4096
                             "\"client-id\": \"first\\u0000cut\", \"client-id\": \"second\", "
                             "\"user-id\": \"\", \"retries\": 3, \"text-request-url-base\": 5") +
                     " \r\n\t"))
      << Warnings();
  const BrillCloudRequester* requester = engine_->requester();
  EXPECT_EQ("first", requester->client_id());
  EXPECT_EQ("qelbrill", requester->user_id());
  EXPECT_EQ(BrillCloudRequester::default_text_request_url_base(), requester->text_request_url_base());
  EXPECT_EQ(BrillCloudRequester::default_voice_request_url_base(), requester->voice_request_url_base());
  EXPECT_EQ(0u, log_.Warnings()) << Warnings();

  ASSERT_TRUE(
      Create(WithKey("\"client-id\": \"id\", \"user-id\": \"caller\", "
                     "\"voice-request-url-base\": \"http://voice\", \"text-request-url-base\": \"http://u:pw@text\"")));
  EXPECT_EQ("caller", engine_->requester()->user_id());
  EXPECT_EQ("http://u:pw@text", engine_->requester()->text_request_url_base());
  EXPECT_EQ("http://voice", engine_->requester()->voice_request_url_base());
  EXPECT_EQ(1u, log_.Count("text-request-url-base [http://u:***@text]"));
  EXPECT_EQ(0u, log_.Count("pw@"));
}

TEST(LogUrls, TheUserInformationOfEveryUrlInATextIsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://user:***@proxy:3128"},
      {"user:secret@proxy:3128", "user:***@proxy:3128"},  // libcurl's proxy without a scheme
      {"https://token@cdn/a.wav?x=a@b", "https://***@cdn/a.wav?x=a@b"},
      {"fetch failed [http://u:p@ss@h/a.wav]: to 'socks5://v:q@p'",
       "fetch failed [http://u:***@h/a.wav]: to 'socks5://v:***@p'"},
      {"{\"ResponseAudioURL\":\"http://u:p@[::1]:80/a\"}", "{\"ResponseAudioURL\":\"http://u:***@[::1]:80/a\"}"},
      {"http://proxy:3128 and mail@host", "http://proxy:3128 and mail@host"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(logged, TARNWICKSS::MaskUrlUserInfo(text)) << text;
}

}  // namespace
