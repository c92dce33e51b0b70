#pragma once
#include <atomic>
#include <stop_token>

namespace drovane::target {

// One round of the remote-audio switch: with the flag clear it sleeps 100 ms
// and returns false; with the flag set it tries to bring up system-sound
// capture and the Opus encoder, logs why that failed (tag "audio"), clears the
// flag and returns true at once.
bool audio_switch_pass(std::atomic<bool>& audio_flag);

// The remote-audio thread's body; runs until `stop` is requested (in the app:
// until the process exits). The flag must outlive the thread (it belongs to
// the session's control state).
void audio_encoder_loop(std::atomic<bool>& audio_flag, std::stop_token stop = {});

}  // namespace drovane::target
