#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/options.h"

namespace drovane::target {

enum class FirstScreen { KeyEntry, Connecting, Connected };

struct PreviewAgent {
  std::string id;
  uint32_t channel = 0;
  std::string controller;
};

// What start-up hands the window: the parsed options, the first screen and its
// texts, the window height and whether a session starts at once.
struct StartupPlan {
  TargetOptions options;
  FirstScreen screen = FirstScreen::KeyEntry;
  std::string connecting_text;              // Connecting
  std::string path_text, peer_text;         // Connected (preview)
  bool connect_requested = false;
  bool preview = false;
  std::optional<PreviewAgent> preview_agent;
  std::vector<std::string> preview_chat;
  int64_t preview_elapsed_s = 0;            // connected-at = now - this
  float width = 380.0f;
  float height = 640.0f;
};

// Chooses the first screen. `gui_preview` is DROVANE_GUI_PREVIEW when set.
StartupPlan plan_startup(const TargetOptions& options, const std::optional<std::string>& gui_preview);

// The start-up steps up to the window: panic hook, debug marker, log lines,
// options, self-remote context, permission probe, TLS provider.
StartupPlan run_startup(int argc, char** argv);

}  // namespace drovane::target
