// The real tarnwickss.so, loaded and driven by the host runtime exactly as the
// server drives it: engine open and close, channels, the threads everything
// is acknowledged on, and the plugin's entry points called directly.
#include <apr_general.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hosted_plugin.h"

namespace {

using corvex::HostEvent;
using PluginLifecycle = corvex_test::HostedPlugin;

std::vector<HostEvent> OfKind(const std::vector<HostEvent>& events, HostEvent::Kind kind) {
  std::vector<HostEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [kind](const HostEvent& e) { return e.kind == kind; });
  return out;
}

TEST_F(PluginLifecycle, OpensOnItsOwnThreadAndClosesInServerOrder) {
  ASSERT_TRUE(StartHost());
  auto opened = OfKind(host_->Events(), HostEvent::Kind::EngineOpened);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].status);
  // The open is answered by the engine's own event-processor thread.
  EXPECT_NE(opened[0].thread, std::this_thread::get_id());
  const std::thread::id engine_thread = opened[0].thread;
  // The requester is made from the sample credentials; their key is never logged.
  EXPECT_EQ(log_.Exact("Create Brill Requester client-id [14 bytes] client-key [15 bytes] user-id [qelbrill] "
                       "voice-request-url-base [http://127.0.0.1:8390/v1/voice] "
                       "text-request-url-base [http://127.0.0.1:8390/v1/text]",
                       APT_PRIO_INFO),
            1u);

  // Both rates are offered.
  const int narrow = OpenChannel(8000);
  const int wide = OpenChannel(16000);
  ASSERT_TRUE(host_->CloseChannel(narrow));
  ASSERT_TRUE(host_->CloseChannel(wide));
  EXPECT_TRUE(host_->DestroyChannel(narrow));
  EXPECT_TRUE(host_->DestroyChannel(wide));

  // Channel tasks are posted by the control thread and run on the engine thread.
  const auto events = host_->Events();
  const auto channel_opened = OfKind(events, HostEvent::Kind::ChannelOpened);
  const auto channel_closed = OfKind(events, HostEvent::Kind::ChannelClosed);
  ASSERT_EQ(channel_opened.size(), 2u);
  ASSERT_EQ(channel_closed.size(), 2u);
  for (const auto& e : channel_opened) {
    EXPECT_TRUE(e.status);
    EXPECT_EQ(e.thread, engine_thread);
  }
  for (const auto& e : channel_closed) EXPECT_EQ(e.thread, engine_thread);

  ASSERT_TRUE(host_->CloseEngine());
  EXPECT_EQ(OfKind(host_->Events(), HostEvent::Kind::EngineClosed).size(), 1u);
  EXPECT_EQ(log_.Exact("Destroy Brill Requester", APT_PRIO_INFO), 1u);
  host_->DestroyEngine();
  EXPECT_EQ(log_.Count("your-client-key"), 0u);
}

TEST_F(PluginLifecycle, FailedStartIsReportedFromTheEngineThreadAndCloseIsStillAcknowledged) {
  // Credentials without a client id: the requester cannot be created. The
  // proxy is set before that, its password masked.
  WriteFile(root_ + "/data/credentials.json", "{\"client-key\": \"s3cr3t-key\"}");
  ScopedEnv proxy("http_proxy", nullptr);
  Configure("http-proxy=\"\"", "http-proxy=\"http://u:s3cr3t-pw@proxy.invalid:3128\"");
  EXPECT_FALSE(StartHost());
  EXPECT_EQ(log_.Exact("Set HTTP Proxy http://u:***@proxy.invalid:3128", APT_PRIO_NOTICE), 1u);
  EXPECT_EQ(log_.Count("s3cr3t-pw"), 0u);
  auto opened = OfKind(host_->Events(), HostEvent::Kind::EngineOpened);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(opened[0].status);
  EXPECT_NE(opened[0].thread, std::this_thread::get_id());
  EXPECT_EQ(
      log_.Exact("Missing Required Parameter [client-id] in " + root_ + "/data/credentials.json", APT_PRIO_WARNING),
      1u);
  EXPECT_EQ(log_.Exact("Failed to Create Brill Requester", APT_PRIO_WARNING), 1u);

  EXPECT_TRUE(host_->CloseEngine());
  EXPECT_EQ(OfKind(host_->Events(), HostEvent::Kind::EngineClosed).size(), 1u);
}

// Runs in a fresh process: the engine-created flag is process-wide.
TEST(PluginCreation, BannerIsLoggedEvenWhenTheServerRefusesTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        apr_initialize();
        corvex_test::LogCapture log;
        void* library = dlopen(TARNWICKSS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!library) std::exit(2);
        auto create = reinterpret_cast<mrcp_plugin_creator_f>(dlsym(library, MRCP_PLUGIN_CREATOR_SYM));
        // Without a pool the server refuses to create the engine.
        const bool refused = create(nullptr) == nullptr;
        const bool banner =
            log.Exact("TARNWICKSS Plugin Version [" TARNWICKSS_VERSION "] Date [2022-09-29]", APT_PRIO_NOTICE) == 1;
        std::exit(refused && banner ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PluginEntryPoints, LogSourceIsRegisteredUnderThePluginName) {
  void* library = dlopen(TARNWICKSS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr);
  auto set_source = reinterpret_cast<mrcp_plugin_log_source_set_f>(dlsym(library, MRCP_PLUGIN_LOG_SOURCE_SET_SYM));
  auto source = static_cast<apt_log_source_t**>(dlsym(library, "TARNWICKSS_PLUGIN"));
  ASSERT_NE(set_source, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(*source, def_log_source);
  EXPECT_TRUE(set_source(def_log_source));
  ASSERT_NE(*source, nullptr);
  EXPECT_STREQ((*source)->name, "TARNWICKSS-PLUGIN");
  dlclose(library);
}

}  // namespace
