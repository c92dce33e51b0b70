#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovane/platform/fwd.h"
#include "lifecycle/options.h"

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
  std::string connecting_text;       // Connecting
  std::string path_text, peer_text;  // Connected (preview)
  bool connect_requested = false;
  bool preview = false;
  std::optional<PreviewAgent> preview_agent;
  std::vector<std::string> preview_chat;
  int64_t preview_elapsed_s = 0;  // connected-at = now - this
  float width = 380.0f;
  float height = 640.0f;
  std::chrono::steady_clock::time_point started_at{};  // when start-up began
  // The computer the app works on: made once in main, handed to the
  // permission probe and to every session.
  std::shared_ptr<platform::Desktop> desktop;
};

// Chooses the first screen. `gui_preview` is DROVANE_GUI_PREVIEW when set.
StartupPlan plan_startup(const TargetOptions& options, const std::optional<std::string>& gui_preview);

// The start-up steps up to the window: panic hook, debug marker, log lines,
// options, self-remote context, TLS provider. It starts no thread: the window
// may still switch GL to software through the environment, which no other
// thread may be reading at that moment.
StartupPlan run_startup(int argc, char** argv);

// Starts the "drovane-mac-perms" thread, which probes the desktop's permissions
// 600 ms after `started_at`. The window calls it once its GL device exists.
void start_permission_probe(std::chrono::steady_clock::time_point started_at,
                            std::shared_ptr<platform::Desktop> desktop);
// Reads the gate connections' trust store on a thread of its own. Like the
// probe, it reads the environment, so it starts once the window is made (the
// app hands it to the window as WindowGateWork::prepare_tls).
void start_tls_preparation();

}  // namespace drovane::target
