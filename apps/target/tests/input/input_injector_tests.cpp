/*
 * These tests cover the injector that turns an agent's encoded input messages into platform
 * events. The Injector fixture feeds messages through handle_input_message into an InputInjector
 * whose source is a fake recording event source. It then takes the recorded events and compares
 * them with expected ones. Click timing reads a steady_clock value the tests advance by hand,
 * while last_input_ms stamps come from the real monotonic clock. The InputLoop tests run
 * run_input_injection on its own thread behind an InputChannel reached through an InputRoute;
 * clearing or replacing the route's forwarder closes the channel, and the thread then releases
 * whatever is still held before ending.
 */
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/base/thread.h"
#include "drovane/base/time.h"
#include "drovane/platform/fake/input.h"
#include "drovane/testing/files.h"
#include "drovane/testing/live_heap.h"
#include "input/input_injector.h"
#include "input/input_route.h"
#include "input/keymap.h"
#include "log/app_log.h"

using namespace drovane::target;
using namespace drovane::protocol;
using namespace std::chrono_literals;
namespace platform = drovane::platform;
using platform::EventType;
using platform::MouseButton;

namespace {

// The fixture gives this display 1440×900 points, so normalized coordinates map onto 0…1439 and
// 0…899.
constexpr platform::DisplayId kDisplay = 7;

// monotonic_ms counts from its first use; a move stamped at 0 would look like
// no move at all, so let the clock run past 0 first.
void prime_monotonic_clock() {
  while (drovane::base::monotonic_ms() == 0) std::this_thread::sleep_for(1ms);
}

// Each test gets a fresh injector, recorder and hand-driven clock.
struct Injector : ::testing::Test {
  // The recorder is shared with the recording source, so the events stay readable after the source
  // is moved into the injector.
  std::shared_ptr<platform::fake::EventRecorder> rec = std::make_shared<platform::fake::EventRecorder>();
  // Starts at the clock's epoch and only moves when a test adds a duration, which makes the click
  // gaps exact.
  std::chrono::steady_clock::time_point clock{};
  InputInjector inj;

  Injector() {
    prime_monotonic_clock();
    rec->set_display(kDisplay, {0, 0, 1440, 900});
    inj.source = std::make_unique<platform::fake::RecordingEventSource>(rec);
    inj.display = kDisplay;
    // Starting at 0 lets a test prove that a real move was stamped.
    inj.last_input_ms = std::make_shared<LastInputMs>(0);
    // Captures this, so the injector always reads the fixture's current clock value.
    inj.now = [this] { return clock; };
  }

  // Reinterprets the string's bytes as the raw message span the injector parses.
  void send(const std::string& m) {
    handle_input_message(inj, std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
  }
  // Clears the recorder after copying, so each check sees only events posted since the last take.
  std::vector<platform::Event> take() {
    auto e = rec->events();
    rec->clear();
    return e;
  }
};

// Expected keyboard event with explicitly set flags and an optional autorepeat mark.
platform::Event key(std::uint16_t code, bool down, std::uint64_t flags, bool autorepeat = false) {
  platform::Event e = platform::make_keyboard_event(code, down);
  e.autorepeat = autorepeat;
  platform::set_event_flags(e, flags);
  return e;
}

// Leaves the flags unset, unlike key(code, false, 0), so comparing with it checks that no flags
// were set on the event.
platform::Event plain_key_up(std::uint16_t code) { return platform::make_keyboard_event(code, false); }

// Expected event for typed text: key code 0 carrying the UTF-16 units.
platform::Event text_key(std::u16string units, bool down, std::uint64_t flags = 0) {
  platform::Event e = platform::make_keyboard_event(0, down);
  platform::keyboard_set_unicode_string(e, units);
  platform::set_event_flags(e, flags);
  return e;
}

}  // namespace

// Virtual-key codes map to mac keycodes; codes without a mapping, including 0 and 0xFFFF, give
// nullopt.
TEST(InputKeymap, TablesAndTwins) {
  const std::vector<std::pair<std::uint16_t, std::optional<std::uint16_t>>> vk = {
      {0x41, 0x00}, {0x5A, 0x06},         {0x30, 0x1D},         {0x39, 0x19},         {0x0D, 0x24},
      {0x2E, 0x75}, {0x11, 0x37},         {0xA2, 0x37},         {0xA3, 0x36},         {0x5B, 0x3B},
      {0x5C, 0x3E}, {0x12, 0x3A},         {0xA5, 0x3D},         {0x14, 0x39},         {0x69, 0x5C},
      {0x68, 0x5B}, {0x90, 0x47},         {0x70, 0x7A},         {0x7E, 0x71},         {0xAD, 0x4A},
      {0xDE, 0x27}, {0x0C, std::nullopt}, {0x6C, std::nullopt}, {0x00, std::nullopt}, {0xFFFF, std::nullopt}};
  for (auto [w, m] : vk) EXPECT_EQ(map_vk_to_mac_keycode(w), m) << std::hex << w;

  // Every keycode below 128 is checked, so only the listed pairs may carry a modifier flag and all
  // other keycodes give 0.
  for (std::uint16_t k = 0; k < 128; ++k) {
    std::uint64_t want = 0;
    if (k == 54 || k == 55) want = 0x100000;
    if (k == 56 || k == 60) want = 0x20000;
    if (k == 58 || k == 61) want = 0x80000;
    if (k == 59 || k == 62) want = 0x40000;
    EXPECT_EQ(modifier_flag_for_keycode(k), want) << k;
  }
  // Given the held keys and the one released, the function returns another held key with the same
  // flag: 60 is 56's twin.
  EXPECT_EQ(next_held_twin_modifier({56, 60}, 56), 60);
  // 55 and 61 carry different flags from 56, so there is no twin.
  EXPECT_EQ(next_held_twin_modifier({55, 61}, 56), std::nullopt);
  EXPECT_EQ(next_held_twin_modifier({57, 56}, 57), std::nullopt);  // caps lock is no modifier
  // 54 and 55 share one flag, so 54 is the twin of 55.
  EXPECT_EQ(next_held_twin_modifier({54, 55}, 55), 54);
}

// Points scale by width − 1 and height − 1 (0.5 × 1439 = 719.5); values outside 0…1, infinities
// included, clamp to the edges.
TEST_F(Injector, MapNormalizedPointScalesAndClamps) {
  struct Case {
    float x, y;
    double ex, ey;
  };
  for (auto c :
       std::vector<Case>{{0.5f, 0.5f, 719.5, 449.5},
                         {1.3f, 0.0f, 1439, 0},
                         {-0.2f, 1.0f, 0, 899},
                         {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1439, 0}}) {
    auto p = map_normalized_point(*inj.source, kDisplay, c.x, c.y);
    EXPECT_DOUBLE_EQ(p.x, c.ex) << c.x;
    EXPECT_DOUBLE_EQ(p.y, c.ey) << c.y;
  }
  // Origin of a second display; a 1-point display and an unknown one.
  rec->set_display(2, {-1280, 100, 1280, 1024});
  // x = 0 gives the origin −1280; y = 1 gives 100 + (1024 − 1) = 1123.
  EXPECT_EQ(map_normalized_point(*inj.source, 2, 0, 1), (platform::DisplayPoint{-1280, 1123}));
  rec->set_display(3, {10, 10, 1, 0});
  // A display 1 point wide and 0 high maps every point to its origin.
  EXPECT_EQ(map_normalized_point(*inj.source, 3, 1, 1), (platform::DisplayPoint{10, 10}));
  // An unknown display id maps to (0, 0).
  EXPECT_EQ(map_normalized_point(*inj.source, 99, 0.5f, 0.5f), (platform::DisplayPoint{0, 0}));
}

// A plain move posts MouseMoved with the Left button at the mapped point and stamps last_input_ms.
TEST_F(Injector, MovePostsAtMappedPointAndStampsRealMovesOnly) {
  send(encode_mouse_move(0.5f, 0.5f));
  auto ev = take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], platform::make_mouse_event(EventType::MouseMoved, {719.5, 449.5}, MouseButton::Left));
  const auto stamped = inj.last_input_ms->load();
  EXPECT_GT(stamped, 0u);

  // Under one point in both axes: posted, but not stamped. Exactly one point
  // counts. (A 129-point-wide display makes k/128 land on whole points.)
  rec->set_display(kDisplay, {0, 0, 129, 129});
  // 0.5 × (129 − 1) = 64 in both axes.
  send(encode_mouse_move(0.5f, 0.5f));  // 64, 64
  // Setting 1 makes any new stamp visible.
  inj.last_input_ms->store(1);
  // 64.75 is under a point away from 64 in both axes, so the move is posted but the stamp stays 1.
  send(encode_mouse_move(64.75f / 128, 64.75f / 128));
  EXPECT_EQ(take().size(), 2u);
  EXPECT_EQ(inj.last_input_ms->load(), 1u);
  send(encode_mouse_move(64.75f / 128, 65.75f / 128));  // y moves by exactly 1
  EXPECT_EQ(take().size(), 1u);
  // The new stamp comes from the monotonic clock, so it is no earlier than the first one.
  EXPECT_GE(inj.last_input_ms->load(), stamped);
}

// A move with buttons held becomes a drag of the lowest held index (0 left, 1 right, 2 center);
// with none held it stays MouseMoved with Left.
TEST_F(Injector, MoveWhileButtonsHeldIsADrag) {
  struct Case {
    std::vector<std::string> before;
    EventType type;
    MouseButton button;
  };
  for (const auto& c :
       std::vector<Case>{{{encode_mouse_button(0, true), encode_mouse_button(1, true)},
                          EventType::LeftMouseDragged,
                          MouseButton::Left},
                         {{encode_mouse_button(1, true), encode_mouse_button(2, true)},
                          EventType::RightMouseDragged,
                          MouseButton::Right},
                         {{encode_mouse_button(2, true)}, EventType::OtherMouseDragged, MouseButton::Center},
                         {{}, EventType::MouseMoved, MouseButton::Left}}) {
    // The fixture persists across loop iterations, so each case clears the held buttons first.
    inj.held_buttons = {};
    for (const auto& m : c.before) send(m);
    // Drops the button events so only the move is checked.
    take();
    send(encode_mouse_move(0.0f, 0.0f));
    auto ev = take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].button, c.button);
    // Moves and drags always carry click_state 0.
    EXPECT_EQ(ev[0].click_state, 0);
  }
}

// A second left down counts as a double click only within 450 ms inclusive, under 5 points away
// and with no other button clicked in between.
TEST_F(Injector, ClickCounting) {
  // Left clicks: delay before the second down, x distance in points, and a
  // right click in between or not.
  struct Case {
    const char* name;
    std::chrono::nanoseconds gap;
    double dx;
    bool right_between;
    std::int64_t second;
  };
  for (auto c : std::vector<Case>{{"300 ms, 3 points", 300ms, 3, false, 2},
                                  {"500 ms", 500ms, 3, false, 1},
                                  {"exactly 450 ms", 450ms, 0, false, 2},
                                  {"450 ms + 1 ns", 450ms + 1ns, 0, false, 1},
                                  {"4 points", 100ms, 4, false, 2},
                                  {"5 points", 100ms, 5, false, 1},
                                  {"right click between", 300ms, 0, true, 1}}) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's click so every case starts with a single click.
    inj.last_click.reset();
    // Dividing by 1439 makes x0 and y0 map to exactly 100 points on the 1440×900 display.
    const float x0 = 100.0f / 1439, y0 = 100.0f / 899;
    const float x1 = static_cast<float>((100.0 + c.dx) / 1439);
    send(encode_mouse_down(x0, y0, 0));
    send(encode_mouse_up(x0, y0, 0));
    // The gap is split so the optional right click lands midway; the two halves sum exactly to gap
    // even for 450 ms + 1 ns.
    clock += c.gap / 2;
    if (c.right_between) {
      send(encode_mouse_down(x0, y0, 1));
      send(encode_mouse_up(x0, y0, 1));
    }
    clock += c.gap - c.gap / 2;
    take();
    send(encode_mouse_down(x1, y0, 0));
    send(encode_mouse_up(x1, y0, 0));
    auto ev = take();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, EventType::LeftMouseDown);
    // The down and the up of the second click carry the same count.
    EXPECT_EQ(ev[0].click_state, c.second);
    EXPECT_EQ(ev[1].type, EventType::LeftMouseUp);
    EXPECT_EQ(ev[1].click_state, c.second);
  }
}

// Three clicks 200 ms apart at one spot count 1, 2, 3; events 4 and 5 are the third down and up.
TEST_F(Injector, TripleClickAndUpOfAnotherButton) {
  for (int i = 0; i < 3; ++i) {
    send(encode_mouse_down(0.5f, 0.5f, 0));
    send(encode_mouse_up(0.5f, 0.5f, 0));
    clock += 200ms;
  }
  auto ev = take();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[4].click_state, 3);
  EXPECT_EQ(ev[5].click_state, 3);
  // An up of a button that was not the last click's gets count 1.
  send(encode_mouse_up(0.5f, 0.5f, 2));
  ev = take();
  ASSERT_EQ(ev.size(), 1u);
  // The up lands at the last mapped position (the display centre), with count 1.
  EXPECT_EQ(ev[0], [] {
    auto e = platform::make_mouse_event(EventType::OtherMouseUp, {719.5, 449.5}, MouseButton::Center);
    e.click_state = 1;
    return e;
  }());
}

// Button messages carry no position, so both events go to the last mapped point, y = 1 → 899.
TEST_F(Injector, MouseButtonPostsAtLastPositionWithClickStateOne) {
  send(encode_mouse_move(0.0f, 1.0f));
  take();
  send(encode_mouse_button(1, true));
  send(encode_mouse_button(1, false));
  auto ev = take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, EventType::RightMouseDown);
  EXPECT_EQ(ev[1].type, EventType::RightMouseUp);
  for (const auto& e : ev) {
    EXPECT_EQ(e.location, (platform::DisplayPoint{0, 899}));
    EXPECT_EQ(e.click_state, 1);
    EXPECT_EQ(e.button, MouseButton::Right);
  }
}

// wheel1 is lines × 3 clamped to the int32 range: 715827882 × 3 = 2147483646 fits, while 715827883
// × 3 = 2147483649 clamps to the maximum.
TEST_F(Injector, ScrollIsThreeLinesPerStepAndSaturates) {
  for (auto [lines, want] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {-2, -6},
           {5, 15},
           {0, 0},
           {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
           {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
           {715827882, 2147483646},
           {715827883, std::numeric_limits<std::int32_t>::max()}}) {
    send(encode_scroll(lines));
    auto ev = take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, EventType::ScrollWheel);
    EXPECT_EQ(ev[0].scroll_unit, platform::ScrollUnit::Line);
    EXPECT_EQ(ev[0].wheel_count, 1u);
    EXPECT_EQ(ev[0].wheel1, want) << lines;
    EXPECT_EQ(ev[0].wheel2, 0);
    EXPECT_TRUE(ev[0].flags_set);
  }
  // With Shift held the scroll carries the shift flag.
  send(encode_key_down(0x10));
  take();
  send(encode_scroll(1));
  // 0x20000 is the flag the keymap gives both shift keycodes.
  EXPECT_EQ(take().at(0).flags, 0x20000u);
}

// 0x41 maps to mac 0x00. A second down while held posts an autorepeat, and a down after the up is
// a fresh press.
TEST_F(Injector, KeyDownTwiceIsAutorepeat) {
  send(encode_key_down(0x41));
  send(encode_key_down(0x41));
  send(encode_key_up(0x41));
  send(encode_key_down(0x41));
  EXPECT_EQ(take(),
            (std::vector{key(0x00, true, 0), key(0x00, true, 0, true), key(0x00, false, 0), key(0x00, true, 0)}));
}

// Ctrl 0x11 maps to 0x37. Its flag is set on its own down and on C's events (0x43 → 0x08), and its
// up carries none because nothing remains held.
TEST_F(Injector, CtrlCBecomesCommandC) {
  send(encode_key_down(0x11));
  send(encode_key_down(0x43));
  send(encode_key_up(0x43));
  send(encode_key_up(0x11));
  EXPECT_EQ(take(), (std::vector{key(0x37, true, 0x100000), key(0x08, true, 0x100000), key(0x08, false, 0x100000),
                                 key(0x37, false, 0)}));
}

// Flags accumulate, so the fourth down carries shift, option and control together.
TEST_F(Injector, FlagsOfSeveralModifiers) {
  send(encode_key_down(0xA0));  // left shift
  send(encode_key_down(0x12));  // alt → option
  send(encode_key_down(0x5B));  // left Windows → control
  send(encode_key_down(0x14));  // caps lock carries no flag
  auto ev = take();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3], key(0x39, true, 0x20000 | 0x80000 | 0x40000));
}

TEST_F(Injector, ReleasingOneShiftReleasesItsTwinFirst) {
  send(encode_key_down(0xA0));  // left shift 0x38
  send(encode_key_down(0xA1));  // right shift 0x3C
  send(encode_key_down(0x11));  // ctrl → command stays held
  take();
  send(encode_key_up(0xA0));
  // The held twin goes up first with no flags set; the released shift's up then carries only the
  // command flag still held.
  EXPECT_EQ(take(), (std::vector{plain_key_up(0x3C), key(0x38, false, 0x100000)}));
  // Both shift keycodes leave the held modifiers; only command remains.
  EXPECT_EQ(inj.held_modifiers, (std::set<std::uint16_t>{0x37}));
  // The agent's later up of right shift posts its own key-up only.
  send(encode_key_up(0xA1));
  EXPECT_EQ(take(), (std::vector{key(0x3C, false, 0x100000)}));
}

// 0x0C has no mac keycode in the keymap table.
TEST_F(Injector, UnmappedKeyPostsNothingButIsHeld) {
  send(encode_key_down(0x0C));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(inj.held_virtual_keys.contains(0x0C));
  send(encode_key_up(0x0C));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(inj.held_virtual_keys.empty());
}

// Each character becomes a down/up pair carrying its text; a newline is sent as the return key
// 0x24 instead.
TEST_F(Injector, TypeTextCharactersReturnsAndEmoji) {
  send(encode_type_text("a\nb"));
  EXPECT_EQ(take(), (std::vector{text_key(u"a", true), text_key(u"a", false), key(0x24, true, 0), key(0x24, false, 0),
                                 text_key(u"b", true), text_key(u"b", false)}));
  send(encode_type_text("\xF0\x9F\x98\x80\r한"));  // U+1F600, CR, U+D55C
  // An astral character travels as one surrogate pair in a single event, and CR is also the return
  // key.
  EXPECT_EQ(take(), (std::vector{text_key(u"\xD83D\xDE00", true), text_key(u"\xD83D\xDE00", false), key(0x24, true, 0),
                                 key(0x24, false, 0), text_key(u"한", true), text_key(u"한", false)}));
  // Typed text carries the held modifiers.
  send(encode_key_down(0x10));
  take();
  send(encode_type_text("x"));
  EXPECT_EQ(take(), (std::vector{text_key(u"x", true, 0x20000), text_key(u"x", false, 0x20000)}));
}

// Any malformed UTF-8 sequence rejects the whole message, valid bytes before it included.
TEST_F(Injector, InvalidOrOverlongTextTypesNothing) {
  for (const std::string& bad : {std::string("ab\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                 std::string("\xF4\x90\x80\x80"), std::string("ok\xFF")}) {
    send(encode_type_text(bad));
    EXPECT_TRUE(take().empty());
  }
  // 65536 bytes is the largest accepted text; each character yields two events.
  send(encode_type_text(std::string(65537, 'a')));
  EXPECT_TRUE(take().empty());
  send(encode_type_text(std::string(65536, 'a')));
  EXPECT_EQ(take().size(), 2u * 65536);
}

// Builds up held state: left and center buttons, shift, "a", and an unmapped key.
TEST_F(Injector, ReleaseEverythingHeld) {
  send(encode_mouse_move(0.25f, 0.25f));
  send(encode_mouse_down(0.5f, 0.5f, 0));
  send(encode_mouse_button(2, true));
  send(encode_key_down(0x10));  // shift 0x38
  send(encode_key_down(0x41));  // a
  send(encode_key_down(0x0C));  // unmapped: nothing to release
  take();
  // A modifier held without its virtual key (its twin came through another
  // code) is let go too.
  inj.held_modifiers.insert(0x3D);
  // Releases buttons first (left, then center) at the last position, then keys, then modifiers
  // held without a virtual key. Each key-up carries the flags still held after it; here that is
  // the option flag of 0x3D.
  release_everything_held(inj);
  auto left_up = platform::make_mouse_event(EventType::LeftMouseUp, {719.5, 449.5}, MouseButton::Left);
  auto mid_up = platform::make_mouse_event(EventType::OtherMouseUp, {719.5, 449.5}, MouseButton::Center);
  EXPECT_EQ(take(),
            (std::vector{left_up, mid_up, key(0x38, false, 0x80000), key(0x00, false, 0x80000), plain_key_up(0x3D)}));
  EXPECT_TRUE(inj.held_virtual_keys.empty());
  EXPECT_TRUE(inj.held_modifiers.empty());
  // All three button slots end up not held.
  EXPECT_EQ(inj.held_buttons, (std::array<bool, 3>{}));
}

// The injection thread gets its own channel, last-input stamp and display 1.
TEST(InputLoop, ClosingTheChannelReleasesLeftButtonAndShift) {
  prime_monotonic_clock();
  auto rec = std::make_shared<platform::fake::EventRecorder>();
  rec->set_display(1, {0, 0, 1440, 900});
  auto ch = std::make_shared<InputChannel>();
  auto last = std::make_shared<LastInputMs>(0);
  auto t = drovane::base::spawn_named("drovane-mac-input", [ch, last, rec] {
    run_input_injection(ch, last, 1, std::make_unique<platform::fake::RecordingEventSource>(rec));
  });
  ASSERT_TRUE(t);
  InputRoute route;
  route.replace(std::make_unique<ChannelInputForwarder>(ch));
  auto fwd = [&](const std::string& m) {
    return route.forward(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
  };
  EXPECT_TRUE(fwd(encode_mouse_move(0.0f, 0.0f)));
  EXPECT_TRUE(fwd(encode_mouse_down(0.5f, 0.5f, 0)));
  EXPECT_TRUE(fwd(encode_key_down(0x10)));
  EXPECT_TRUE(fwd(encode_mouse_move(1.0f, 1.0f)));
  // Move, left down, shift down and the drag must all be posted before the route is cleared.
  ASSERT_TRUE(rec->wait_for_count(4, 10s));
  EXPECT_GT(last->load(), 0u);
  // Emptying the route drops the forwarder, which ends the thread.
  route.clear();
  // Forwarding fails once the route is empty.
  EXPECT_FALSE(fwd(encode_mouse_move(0.5f, 0.5f)));
  // The thread can only end once the closed channel has stopped its loop.
  t->join();
  EXPECT_TRUE(rec->source_closed());
  auto ev = rec->events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[3].type, EventType::LeftMouseDragged);
  // On ending, the thread releases the left button at the last drag position, then shift with no
  // flags left.
  EXPECT_EQ(ev[4], platform::make_mouse_event(EventType::LeftMouseUp, {1439, 899}, MouseButton::Left));
  EXPECT_EQ(ev[5], key(0x38, false, 0));
}

// Two detached threads share one stamp, and each has its own channel and recorder.
TEST(InputLoop, ReplacingTheForwarderEndsTheOldThread) {
  auto rec1 = std::make_shared<platform::fake::EventRecorder>();
  auto rec2 = std::make_shared<platform::fake::EventRecorder>();
  auto ch1 = std::make_shared<InputChannel>();
  auto ch2 = std::make_shared<InputChannel>();
  auto last = std::make_shared<LastInputMs>(0);
  InputRoute route;
  ASSERT_TRUE(drovane::base::spawn_detached("drovane-mac-input", [ch1, last, rec1] {
    run_input_injection(ch1, last, 1, std::make_unique<platform::fake::RecordingEventSource>(rec1));
  }));
  route.replace(std::make_unique<ChannelInputForwarder>(ch1));
  const std::string down = encode_key_down(0x41);
  const auto msg = std::span(reinterpret_cast<const std::uint8_t*>(down.data()), down.size());
  route.forward(msg);
  ASSERT_TRUE(rec1->wait_for_count(1, 10s));

  ASSERT_TRUE(drovane::base::spawn_detached("drovane-mac-input", [ch2, last, rec2] {
    run_input_injection(ch2, last, 1, std::make_unique<platform::fake::RecordingEventSource>(rec2));
  }));
  route.replace(std::make_unique<ChannelInputForwarder>(ch2));
  // The first thread lets go of "a" and ends; the second starts with nothing held.
  ASSERT_TRUE(rec1->wait_source_closed(10s));
  // The first recorder holds the down of "a" and its release, with no further events.
  EXPECT_EQ(rec1->events(), (std::vector{key(0x00, true, 0), key(0x00, false, 0)}));
  route.forward(msg);
  ASSERT_TRUE(rec2->wait_for_count(1, 10s));
  EXPECT_EQ(rec2->events().at(0), key(0x00, true, 0));  // not an autorepeat
  route.clear();
  ASSERT_TRUE(rec2->wait_source_closed(10s));
}

// With no event source the loop closes its channel at once, drops anything queued and logs the
// failure.
TEST(InputLoop, NoEventSourceEndsAtOnceAndRefusesLaterMessages) {
  // The debug log is decided once per process: switch it on, in a private
  // folder, before anything logs.
  const std::filesystem::path dir = drovane::testing::make_temp_folder("drovane-input");
  // The debug log is written under TMPDIR, so pointing it at the temp folder keeps the test's log
  // private.
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("DROVANE_DEBUG_LOG", "1", 1);
  if (!app_debug_enabled()) GTEST_SKIP() << "debug log already decided off in this process";

  auto ch = std::make_shared<InputChannel>();
  // A queued message is never handled, because the loop ends first.
  ch->send({0, 0, 0, 0, 0, 0, 0, 0, 0});
  run_input_injection(ch, std::make_shared<LastInputMs>(0), 1, nullptr);
  EXPECT_TRUE(ch->is_closed());
  // Sending to a closed channel fails.
  EXPECT_FALSE(ch->send({4, 0, 0x41}));
  std::ifstream f(dir / "drovane-debug.log");
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  // Matches the exact failure line the loop writes under its input tag.
  EXPECT_NE(log.find(" [input] CGEvent 소스 생성 실패 — 입력 주입 불가\n"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST(InputRouteTest, EmptyRouteDropsAndForwarderCopies) {
  InputRoute route;
  std::vector<std::uint8_t> msg{4, 0, 0x41};
  // With no forwarder, forward returns false and the message is dropped.
  EXPECT_FALSE(route.forward(msg));
  auto ch = std::make_shared<InputChannel>();
  route.replace(std::make_unique<ChannelInputForwarder>(ch));
  EXPECT_TRUE(route.has_forwarder());
  EXPECT_TRUE(route.forward(msg));
  msg[2] = 0x42;  // the channel holds its own copy
  EXPECT_EQ(ch->try_recv(), (std::vector<std::uint8_t>{4, 0, 0x41}));
  route.clear();
  // Clearing the route drops the forwarder, which closes its channel.
  EXPECT_TRUE(ch->is_closed());
  EXPECT_FALSE(route.has_forwarder());
}

// The route must keep memory bounded when nothing drains the channel.
TEST(InputRouteTest, ABusyInputThreadsChannelHoldsBoundedBytes) {
  // The input thread posts events one by one; an agent can send faster. What
  // waits for it stays bounded, however small the messages.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    size_t count;
  } cases[] = {
      {"pointer moves", {0, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00}, 300000},
      {"empty messages", {}, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ch = std::make_shared<InputChannel>();  // nobody reads: the thread is busy posting
    InputRoute route;
    route.replace(std::make_unique<ChannelInputForwarder>(ch));
    const size_t before = drovane::testing::live_heap_bytes();
    for (size_t i = 0; i < c.count; ++i) route.forward(c.message);
    // Live heap may grow by at most 2 MiB (2 << 20), whatever the message count.
    EXPECT_LT(drovane::testing::live_heap_bytes(), before + (2u << 20));
    // The byte bound holds even for empty messages, whose payloads add no bytes.
    EXPECT_LE(ch->queued_bytes(), kInputQueueBytes);
    EXPECT_GT(ch->size(), 0u);
    // The thread takes one; the next message finds room again.
    ASSERT_TRUE(ch->try_recv().has_value());
    const size_t waiting = ch->size();
    route.forward(c.message);
    // Once one message leaves the full queue, the next forward is queued again.
    EXPECT_EQ(ch->size(), waiting + 1);
  }
}
