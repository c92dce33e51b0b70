#pragma once
// What the window shows, frame by frame: title bar, key entry (also notices),
// connecting, and connected with the chat. Widgets report the user's actions
// through FrameOutput; the main window (window.cpp) applies them after the frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_parts/shared_state.h"
#include "window/chat_history.h"
#include "window/text_layout.h"
#include "window/window_state.h"

struct ImFont;

namespace drovane::target {

// Colours of the window, as 0xRRGGBB.
namespace colour {
inline constexpr uint32_t kAccent = 0x0082E6;
inline constexpr uint32_t kAccentHover = 0x006FC9;
inline constexpr uint32_t kMainText = 0x252930;
inline constexpr uint32_t kSecondaryText = 0x656970;
inline constexpr uint32_t kFooterText = 0x8F9298;
inline constexpr uint32_t kBorder = 0xE6E8EB;
inline constexpr uint32_t kBackground = 0xF9FAFC;
inline constexpr uint32_t kAgentBubble = 0xF2F4F6;
inline constexpr uint32_t kCardFill = 0xDAF7E3;
inline constexpr uint32_t kCardBorder = 0x9BD8B5;
inline constexpr uint32_t kGreen = 0x007840;
inline constexpr uint32_t kAlert = 0xD33944;
inline constexpr uint32_t kAlertBorder = 0xFFB7B3;
inline constexpr uint32_t kWhite = 0xFFFFFF;
inline constexpr int kCardAgentLineAlpha = 217;
inline constexpr int kCardTimeCaptionAlpha = 204;
inline constexpr int kDisconnectHoverAlpha = 64;
}  // namespace colour

// Font sizes in use. Text from outside (chat lines, notices, status, agent
// names, what the customer types) shows at 12, 13 and 14; the other sizes
// show only the window's fixed texts.
struct FontSizes {
  static constexpr int kWithOutsideText[] = {12, 13, 14};
  static constexpr int kFixedTextOnly[] = {11, 15, 16, 17, 22, 24};
};

// Every fixed text the window draws: every size starts with their glyphs.
const std::vector<std::string_view>& fixed_window_texts();

class FontSource {
 public:
  virtual ~FontSource() = default;
  virtual ImFont* font(int size) const = 0;
  // Changes whenever the fonts' glyphs (and so their advances) change.
  virtual uint64_t generation() const { return 0; }
};

// Told about the text a frame will show before it is drawn, so the fonts can
// take in the glyphs they lack.
class GlyphDemand {
 public:
  virtual ~GlyphDemand() = default;
  virtual void want(int size, std::string_view text) = 0;
};

// What the chat keeps from frame to frame besides the toolkit's own widget
// memory: the wrapped rows of every bubble (a 70,000-character line measured
// anew on each frame would cost more than drawing it), the chat field's rows,
// caret and scroll row, and how much of the history the fonts have seen.
class ChatView {
 public:
  struct Wrapped {
    std::vector<TextRow> rows;
    float width = 0;  // the widest row
  };
  // Forgets the rows of history lines that left the front of the history
  // (`dropped` as ChatHistory::dropped()), so indexes match it again.
  void follow_history(uint64_t dropped);
  // History line `index` wrapped. Lines never change once in the history, so
  // a line is measured again only for another width or other glyphs.
  const Wrapped& bubble_rows(size_t index, std::string_view text, float wrap, const ImFont* font, uint64_t generation);
  // The chat field's text wrapped.
  const Wrapped& field_rows(std::string_view text, float wrap, const ImFont* font, uint64_t generation);
  // How many times a text was wrapped (what the caches saved shows here).
  uint64_t layouts_made() const { return layouts_made_; }

  struct Field {
    size_t cursor = 0, selection_start = 0, selection_end = 0;  // byte offsets, as the field last reported
    size_t first_row = 0;                                       // the top row in view
    bool selecting = false;                                     // a mouse drag selects from `anchor`
    size_t anchor = 0;
  };
  Field field;
  uint64_t history_seen_by_fonts = 0;  // lines ever appended that the fonts looked at

 private:
  struct Layout {
    size_t size = 0;
    float wrap = -1;
    const ImFont* font = nullptr;
    uint64_t generation = 0;
    Wrapped text;
  };
  bool stale(const Layout& l, size_t size, float wrap, const ImFont* font, uint64_t generation) const;
  void wrap(Layout& l, std::string_view text, float wrap, const ImFont* font, uint64_t generation);
  std::vector<Layout> bubbles_;
  uint64_t dropped_seen_ = 0;
  Layout field_layout_;
  std::string field_text_;
  uint64_t layouts_made_ = 0;
};

struct FrameInput {
  const Screen* screen = nullptr;
  std::string* key = nullptr;  // edited by the key-entry screen
  std::optional<AgentIdentityRecord> agent;
  int64_t elapsed_s = 0;
  const ChatHistory* chat_history = nullptr;
  std::string* chat_input = nullptr;
  uint32_t chat_input_rows = 1;
  bool self_remote = false;
  bool reset_chat_field = false;  // the chat line was taken out of the field
  ChatView* chat_view = nullptr;  // the window's, required by show_ui
};

struct FrameOutput {
  bool drag = false;
  bool minimise = false;
  bool close = false;
  bool connect = false;
  bool send = false;
  std::optional<uint32_t> chat_input_rows;  // none when the chat field was not shown
  bool animating = false;                   // the spinner turns
};

// Draws the title bar and the current screen into the current toolkit frame.
FrameOutput show_ui(const FrameInput& in, const FontSource& fonts);

// Tells `demand` about the outside text the coming frame shows, each in the
// size it is drawn in: the status, the notice, the agent line of the card,
// the history lines not seen before, the chat field and the characters typed
// since the last frame. Call it before the frame starts.
void want_shown_glyphs(const FrameInput& in, GlyphDemand& demand);

// The light theme with the window's background and border colours.
void apply_window_style();

// Pure rules of the screens, kept apart so they can be checked on their own.
std::string filter_key(std::string_view key);
std::string format_connected_time(int64_t seconds);
std::string connected_title_line(const std::optional<AgentIdentityRecord>& agent);
struct ChatLineView {
  bool own = false;
  std::string_view text;
};
ChatLineView classify_chat_line(std::string_view line);
// The chat field's row count: its text wrapped at `wrap_width`, 1 to 3.
uint32_t chat_input_row_count(std::string_view text, float wrap_width, const GlyphAdvance& advance);
// The text a send action puts on the wire, or nothing when it is blank.
std::optional<std::string> prepare_chat_line(std::string text);
float chat_area_max_height(float available, uint32_t rows);

}  // namespace drovane::target
