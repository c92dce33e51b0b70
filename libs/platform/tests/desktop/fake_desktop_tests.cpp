// The fake desktop hands down the builder's own pieces, so what the code under
// test does through the desktop shows in them.
#include <gtest/gtest.h>

#include "drovane/platform/fake/desktop.h"

using namespace drovane::platform;
using namespace std::chrono_literals;

TEST(FakeDesktop, PiecesAreTheBuildersOwn) {
  fake::FakeDesktop fake;
  fake.environment["HOME"] = "/home/tester";
  fake.power->asleep = true;
  const std::shared_ptr<Desktop> desktop = fake.desktop();

  EXPECT_EQ(desktop->capture, fake.capture);
  EXPECT_TRUE(desktop->power->is_display_asleep(desktop->power->main_display_id()));
  desktop->permissions->open_settings_url("x-apple.systempreferences:test");
  EXPECT_EQ(fake.permissions->opened_urls, std::vector<std::string>{"x-apple.systempreferences:test"});
  ASSERT_TRUE(desktop->folder_shower->show_folder("/tmp"));
  EXPECT_EQ(fake.folder_shower->shown(), std::vector<std::string>{"/tmp"});
  EXPECT_EQ(desktop->user_folder(UserFolder::home), "/home/tester");

  // Each opened source records into the one recorder and marks it closed
  // when it goes.
  {
    auto source = desktop->open_event_source();
    ASSERT_TRUE(source);
    source->post(make_keyboard_event(0x00, true));
  }
  ASSERT_TRUE(fake.input->wait_for_count(1, 1s));
  EXPECT_EQ(fake.input->events()[0], make_keyboard_event(0x00, true));
  EXPECT_TRUE(fake.input->source_closed());

  // Every open gives the same pasteboard.
  auto pb = desktop->open_pasteboard();
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->get(), fake.pasteboard.get());
  fake.pasteboard->copy_text("copied");
  EXPECT_EQ((*desktop->open_pasteboard())->read_pasteboard_string().value_or(""), "copied");
}

TEST(FakeDesktop, WithoutAPasteboardOpeningFailsAndUnsetVariablesAreAbsent) {
  fake::FakeDesktop fake;
  fake.pasteboard = nullptr;
  const std::shared_ptr<Desktop> desktop = fake.desktop();
  EXPECT_FALSE(desktop->open_pasteboard());
  EXPECT_FALSE(desktop->environment("HOME"));
  EXPECT_EQ(desktop->user_folder(UserFolder::home), "");
}
