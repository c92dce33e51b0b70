// The system desktop connects to the window system only when a piece is
// first used: made while $DISPLAY names no server, every piece still works
// once $DISPLAY names the real one. (The display power keeps its first answer,
// so a connection tried at making time would show as a dead display here.)
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "drovane/platform/capture.h"
#include "drovane/platform/desktop.h"
#include "drovane/platform/input.h"
#include "drovane/platform/pasteboard.h"
#include "drovane/platform/permissions.h"
#include "drovane/platform/power.h"

using namespace drovane::platform;

TEST(SystemDesktop, MakingItConnectsToNothing) {
  const char* real = std::getenv("DISPLAY");
  ASSERT_NE(real, nullptr);
  const std::string saved = real;
  ASSERT_EQ(setenv("DISPLAY", ":9999", 1), 0);
  const std::shared_ptr<Desktop> desktop = make_system_desktop();
  ASSERT_EQ(setenv("DISPLAY", saved.c_str(), 1), 0);

  ASSERT_TRUE(desktop->capture && desktop->power && desktop->permissions && desktop->folder_shower);
  ASSERT_TRUE(desktop->open_event_source && desktop->open_pasteboard && desktop->environment);

  auto displays = desktop->capture->shareable_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_GT((*displays)[0].width, 0u);
  EXPECT_NE(desktop->power->main_display_id(), 0u);
  EXPECT_TRUE(desktop->power->create_display_sleep_assertion("test"));
  EXPECT_TRUE(desktop->permissions->preflight_screen_capture_access());
  EXPECT_TRUE(desktop->permissions->is_process_trusted(false));
  auto source = desktop->open_event_source();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->display_bounds(desktop->capture->main_display_id()));
  auto pasteboard = desktop->open_pasteboard();
  ASSERT_TRUE(pasteboard) << pasteboard.error();
  EXPECT_TRUE((*pasteboard)->write_pasteboard_string("desktop"));
  EXPECT_EQ((*pasteboard)->read_pasteboard_string().value_or(""), "desktop");
}

TEST(SystemDesktop, WithoutADisplayThePiecesSaySo) {
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ASSERT_EQ(setenv("DISPLAY", ":9999", 1), 0);
  const std::shared_ptr<Desktop> desktop = make_system_desktop();
  EXPECT_FALSE(desktop->capture->shareable_displays());
  EXPECT_FALSE(desktop->open_event_source());
  EXPECT_FALSE(desktop->open_pasteboard());
  EXPECT_FALSE(desktop->power->create_display_sleep_assertion("test"));
  EXPECT_FALSE(desktop->permissions->preflight_screen_capture_access());
  ASSERT_EQ(setenv("DISPLAY", saved.c_str(), 1), 0);
}

TEST(SystemDesktop, UserFoldersFollowTheProcessEnvironment) {
  const std::shared_ptr<Desktop> desktop = make_system_desktop();
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  ASSERT_EQ(setenv("HOME", "/nonexistent-drovane-home", 1), 0);
  EXPECT_EQ(desktop->user_folder(UserFolder::home), "/nonexistent-drovane-home");
  // No user-dirs file and no English folder there: the home folder.
  EXPECT_EQ(desktop->user_folder(UserFolder::downloads), "/nonexistent-drovane-home");
  if (home) {
    ASSERT_EQ(setenv("HOME", saved.c_str(), 1), 0);
  } else {
    ASSERT_EQ(unsetenv("HOME"), 0);
  }
}
