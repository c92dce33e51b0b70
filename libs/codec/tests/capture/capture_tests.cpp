#include <thread>

#include <gtest/gtest.h>

#include "drovane/codec/capture.h"
#include "drovane/platform/capture_fake.h"

using namespace drovane::codec;
using namespace drovane::platform;

namespace {

std::shared_ptr<FakeCaptureBackend> backend_with(uint32_t w, uint32_t h, std::optional<PixelSize> mode = std::nullopt) {
  auto b = std::make_shared<FakeCaptureBackend>();
  b->set_displays({{5, w, h}});
  b->set_main_display(5);
  if (mode) b->set_mode_pixels(5, mode);
  return b;
}

TEST(OpenCapture, SizeComesFromTheModePixelsCappedAt1920WideAndEven) {
  struct Case {
    uint32_t dw, dh;
    std::optional<PixelSize> mode;
    uint32_t w, h;
  } cases[] = {
      {1440, 900, PixelSize{2880, 1800}, 1920, 1200},                                           // high-density panel
      {3440, 1440, PixelSize{3440, 1440}, 1920, 802},                                           // 803 rounded down
      {1280, 800, PixelSize{1280, 800}, 1280, 800},   {1000, 700, PixelSize{0, 0}, 1000, 700},  // mode says nothing
      {1001, 701, std::nullopt, 1000, 700},                                                     // no mode at all
      {1365, 767, PixelSize{1365, 767}, 1364, 766},
  };
  for (auto& c : cases) {
    auto b = backend_with(c.dw, c.dh, c.mode);
    auto s = open_capture(b);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ((*s)->width, c.w) << c.dw;
    EXPECT_EQ((*s)->height, c.h) << c.dw;
    ASSERT_EQ(b->streams().size(), 1u);
    EXPECT_EQ(b->streams()[0].config.width, c.w);
    EXPECT_EQ(b->streams()[0].config.height, c.h);
    EXPECT_TRUE(b->streams()[0].config.shows_cursor);
    EXPECT_TRUE(b->streams()[0].started);
  }
}

TEST(OpenCapture, MainDisplayOrTheFirstListed) {
  auto b = std::make_shared<FakeCaptureBackend>();
  b->set_displays({{3, 800, 600}, {9, 1024, 768}});
  b->set_main_display(9);
  auto s = open_capture(b);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->display_id, 9u);
  b->set_main_display(42);  // not in the list
  auto t = open_capture(b);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->display_id, 3u);
  EXPECT_EQ((*t)->width, 800u);
}

TEST(OpenCapture, FailuresCarryTheirTextsAndWhetherContentWasRead) {
  {
    auto b = backend_with(800, 600);
    b->fail_content("permission denied");
    auto s = open_capture(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "permission denied");
    EXPECT_FALSE(s.error().content_read);
  }
  {
    auto b = std::make_shared<FakeCaptureBackend>();
    auto s = open_capture(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "디스플레이 없음");
    EXPECT_TRUE(s.error().content_read);
  }
  struct Step {
    void (FakeCaptureBackend::*fail)(std::string);
    const char* text;
  } steps[] = {
      {&FakeCaptureBackend::fail_create_stream, "스트림 생성 실패: boom"},
      {&FakeCaptureBackend::fail_add_output, "출력 연결 실패: boom"},
      {&FakeCaptureBackend::fail_start, "캡처 시작 실패: boom"},
  };
  for (auto& st : steps) {
    auto b = backend_with(800, 600);
    ((*b).*st.fail)("boom");
    auto s = open_capture(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, st.text);
    EXPECT_TRUE(s.error().content_read);
    EXPECT_EQ(b->registered_callbacks(), 0u);
  }
}

CaptureSample sample(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, size_t bpr,
                     std::optional<uint32_t> status = 0) {
  CaptureSample s;
  s.status = status;
  s.pixels = PixelBufferView{px.data(), px.size(), w, h, bpr, false};
  return s;
}

TEST(FrameHandler, KeepsCompleteAndStartedFramesOnly) {
  auto slot = std::make_shared<LatestFrameSlot>();
  FrameHandlerContext ctx{slot, 0};
  std::vector<uint8_t> px(2 * 2 * 4, 7);
  for (uint32_t st : {1u, 2u, 3u, 5u, 9u}) {
    on_capture_frame(ctx, sample(px, 2, 2, 8, st), OutputType::Screen);
    EXPECT_FALSE(slot->frame) << st;
  }
  on_capture_frame(ctx, sample(px, 2, 2, 8, std::nullopt), OutputType::Screen);
  EXPECT_FALSE(slot->frame);
  on_capture_frame(ctx, sample(px, 2, 2, 8, 0), OutputType::Audio);
  EXPECT_FALSE(slot->frame);
  CaptureSample no_image;
  no_image.status = 0;
  on_capture_frame(ctx, no_image, OutputType::Screen);
  EXPECT_FALSE(slot->frame);
  on_capture_frame(ctx, sample(px, 2, 2, 8, 4), OutputType::Screen);
  EXPECT_TRUE(slot->frame);
  slot->frame.reset();
  on_capture_frame(ctx, sample(px, 2, 2, 8, 0), OutputType::Screen);
  ASSERT_TRUE(slot->frame);
  EXPECT_EQ(slot->frame->width, 2u);
  EXPECT_EQ(slot->frame->stride, 8u);
  EXPECT_EQ(slot->frame->format, PixelFormat::Bgra);
}

TEST(FrameHandler, PaddingIsRemovedAndTheNewestFrameWins) {
  auto slot = std::make_shared<LatestFrameSlot>();
  FrameHandlerContext ctx{slot, 0};
  // 3x2 pixels, 16 bytes per row: 4 bytes of padding per row.
  std::vector<uint8_t> padded(32);
  for (size_t i = 0; i < padded.size(); ++i) padded[i] = uint8_t(i);
  on_capture_frame(ctx, sample(padded, 3, 2, 16), OutputType::Screen);
  std::vector<uint8_t> second(24, 0xab);
  on_capture_frame(ctx, sample(second, 3, 2, 12), OutputType::Screen);
  ASSERT_TRUE(slot->frame);
  EXPECT_EQ(slot->frame->pixels, second);
  slot->frame.reset();
  on_capture_frame(ctx, sample(padded, 3, 2, 16), OutputType::Screen);
  std::vector<uint8_t> packed;
  packed.insert(packed.end(), padded.begin(), padded.begin() + 12);
  packed.insert(packed.end(), padded.begin() + 16, padded.begin() + 28);
  EXPECT_EQ(slot->frame->pixels, packed);
  EXPECT_EQ(slot->frame->stride, 12u);
}

TEST(FrameHandler, UnusableBuffersAreSkipped) {
  auto slot = std::make_shared<LatestFrameSlot>();
  FrameHandlerContext ctx{slot, 0};
  std::vector<uint8_t> px(64, 1);
  struct Case {
    const char* name;
    PixelBufferView v;
  } cases[] = {
      {"planar", {px.data(), px.size(), 2, 2, 8, true}},
      {"zero width", {px.data(), px.size(), 0, 2, 8, false}},
      {"zero height", {px.data(), px.size(), 2, 0, 8, false}},
      {"row below width*4", {px.data(), px.size(), 4, 2, 12, false}},
      {"rows exceed data", {px.data(), 15, 2, 2, 8, false}},
      {"null base", {nullptr, 64, 2, 2, 8, false}},
      {"overflowing rows", {px.data(), px.size(), 2, 0x80000000u, SIZE_MAX / 4, false}},
  };
  for (auto& c : cases) {
    CaptureSample s;
    s.status = 0;
    s.pixels = c.v;
    on_capture_frame(ctx, s, OutputType::Screen);
    EXPECT_FALSE(slot->frame) << c.name;
  }
}

// Samples that say which rows changed since the sample before them: a buffer
// that shows an earlier picture gets only the rows changed since, and every
// row where that cannot be known. Where only some rows may be copied (those
// changed since the picture the buffer shows), the source's other rows hold
// junk, so a frame equal to the true screen shows that no other row was;
// elsewhere a stale row shows a copy too short.
TEST(FrameHandler, OnlyRowsChangedSinceTheBuffersPictureAreCopied) {
  constexpr uint32_t W = 3, H = 5, kRow = W * 4;
  auto slot = std::make_shared<LatestFrameSlot>();
  FrameHandlerContext ctx{slot, 0};
  std::vector<uint8_t> screen(kRow * H, 0);
  uint8_t ink = 1;
  using Rows = std::vector<RowSpan>;
  const std::vector<uint32_t> kWhole = {0, 1, 2, 3, 4};
  // Paints `rows` on the screen and delivers sample `number`, which declares
  // `declared` as its changed rows (none: nothing said); the source's rows
  // outside `copied` hold junk.
  auto deliver = [&](uint64_t number, std::vector<uint32_t> rows, std::optional<Rows> declared,
                     const std::vector<uint32_t>& copied) {
    for (uint32_t r : rows) std::fill_n(screen.begin() + r * kRow, kRow, ink);
    ++ink;
    std::vector<uint8_t> src = screen;
    for (uint32_t r = 0; r < H; ++r)
      if (std::find(copied.begin(), copied.end(), r) == copied.end()) std::fill_n(src.begin() + r * kRow, kRow, 0xEE);
    CaptureSample s = sample(src, W, H, kRow);
    s.number = number;
    s.changed_rows = std::move(declared);
    on_capture_frame(ctx, s, OutputType::Screen);
  };
  auto take = [&] {
    auto lk = lock_frame_slot(*slot);
    CapturedFrame f = std::move(*slot->frame);
    slot->frame.reset();
    return f;
  };
  auto give_back = [&](CapturedFrame& f) {
    auto lk = lock_frame_slot(*slot);
    give_back_pixels(*slot, f);
  };

  deliver(1, {0, 1, 2, 3, 4}, std::nullopt, kWhole);
  CapturedFrame a = take();
  EXPECT_EQ(a.pixels, screen);
  EXPECT_EQ(a.number, 1u);
  give_back(a);
  EXPECT_TRUE(a.pixels.empty());

  // The spare shows picture 1: row 1 alone is copied.
  deliver(2, {1}, Rows{{1, 1}}, {1});
  a = take();
  EXPECT_EQ(a.pixels, screen);

  // Picture 2 is still held (by the encoder, say): 3 goes into a new buffer.
  deliver(3, {3}, std::nullopt, kWhole);
  CapturedFrame b = take();
  EXPECT_EQ(b.pixels, screen);
  give_back(a);  // the spare shows picture 2
  // 4 fills it: 3 said nothing of its rows, so every row is copied.
  deliver(4, {4}, Rows{{4, 1}}, kWhole);
  a = take();
  EXPECT_EQ(a.pixels, screen);
  give_back(a);  // shows 4; b (3) is dropped when it would go back
  give_back(b);
  EXPECT_FALSE(b.pixels.empty()) << "the slot keeps one spare";

  // Two steps later: the union of both steps' rows, overlaps and spans past
  // the picture cut to it.
  deliver(5, {0}, Rows{{0, 1}}, {0});
  a = take();                                        // 5, held
  deliver(6, {2, 3}, Rows{{2, 1}, {2, 2}}, kWhole);  // a new buffer again
  b = take();
  give_back(a);  // the spare shows 5
  deliver(7, {4}, Rows{{4, 9}}, {2, 3, 4});
  a = take();
  EXPECT_EQ(a.pixels, screen);
  give_back(a);  // shows 7

  // Number 8 was never handed over (its row 0 changed all the same): every
  // row is copied.
  std::fill_n(screen.begin(), kRow, uint8_t(200));
  deliver(9, {1}, Rows{{1, 1}}, kWhole);
  a = take();
  EXPECT_EQ(a.pixels, screen);
  give_back(a);
  deliver(10, {2}, Rows{{2, 1}}, {2});
  a = take();
  EXPECT_EQ(a.pixels, screen);
  give_back(a);

  // A sample without a number: what the buffers show is not known any more.
  deliver(0, {3}, std::nullopt, kWhole);
  a = take();
  EXPECT_EQ(a.pixels, screen);
  give_back(a);
  std::fill_n(screen.begin(), kRow, uint8_t(201));  // changed without a word
  deliver(11, {4}, Rows{{4, 1}}, kWhole);
  a = take();
  EXPECT_EQ(a.pixels, screen);
  give_back(a);

  // Another size: the whole picture, whatever was said.
  std::vector<uint8_t> small(2 * 4 * 2, 0x42);
  CaptureSample s12 = sample(small, 2, 2, 8);
  s12.number = 12;
  s12.changed_rows = Rows{};
  on_capture_frame(ctx, s12, OutputType::Screen);
  a = take();
  EXPECT_EQ(a.pixels, small);
}

TEST(FrameHandler, WakesAWaitingLoop) {
  auto slot = std::make_shared<LatestFrameSlot>();
  FrameHandlerContext ctx{slot, 0};
  std::vector<uint8_t> px(16, 3);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on_capture_frame(ctx, sample(px, 2, 2, 8), OutputType::Screen);
  });
  auto lk = lock_frame_slot(*slot);
  bool got = slot->cv.wait_for(lk, std::chrono::seconds(30), [&] { return slot->frame.has_value(); });
  lk.unlock();
  t.join();
  EXPECT_TRUE(got);
}

TEST(Reconfiguration, OnlyTheEndCountsAndTheFirstReasonStays) {
  LatestFrameSlot slot;
  on_capture_stopped(1, kDisplayBeginConfigurationFlag, &slot);
  EXPECT_FALSE(slot.stop_reason);
  on_capture_stopped(1, kDisplayBeginConfigurationFlag | kDisplaySetModeFlag, &slot);
  EXPECT_FALSE(slot.stop_reason);
  on_capture_stopped(1, kDisplaySetModeFlag, nullptr);  // no user data: nothing to do
  on_capture_stopped(1, kDisplaySetModeFlag, &slot);
  ASSERT_TRUE(slot.stop_reason);
  EXPECT_EQ(*slot.stop_reason, "디스플레이 구성이 바뀜(화면 켜짐·해상도·모니터 변경)");
  slot.stop_reason = "earlier";
  on_capture_stopped(1, 0, &slot);
  EXPECT_EQ(*slot.stop_reason, "earlier");
}

TEST(CaptureSession, ReconfigurationReachesTheSlotAndDropUnregistersAndStops) {
  auto b = backend_with(1280, 800, PixelSize{1280, 800});
  auto s = open_capture(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(b->registered_callbacks(), 1u);
  auto slot = (*s)->slot;
  EXPECT_EQ(b->push_solid_frame(1280, 800, 0x0000ffff), 1);
  {
    auto lk = lock_frame_slot(*slot);
    ASSERT_TRUE(slot->frame);
    EXPECT_EQ(slot->frame->pixels[2], 0xff);  // red byte
    slot->frame.reset();
  }
  b->fire_reconfiguration(5, kDisplayBeginConfigurationFlag);
  EXPECT_FALSE(slot->stop_reason);
  b->fire_reconfiguration(5, kDisplaySetModeFlag);
  EXPECT_TRUE(slot->stop_reason);
  EXPECT_GE((*s)->start_ms, 0u);
  b->fail_stop("ignored");
  drop_capture_session(std::move(*s));
  EXPECT_EQ(b->registered_callbacks(), 0u);
  EXPECT_TRUE(b->streams()[0].stopped);
  EXPECT_EQ(b->push_solid_frame(4, 4, 0), 0);
}

TEST(Clock, MonotonicMsNeverGoesBack) {
  uint64_t a = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint64_t b = monotonic_ms();
  EXPECT_GE(b, a + 4);
}

}  // namespace
