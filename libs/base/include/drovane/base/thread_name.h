#pragma once
#include <string>

namespace drovane::base {

// Full name of the calling thread as given to spawn_named ("main" for the main
// thread, "unnamed" for foreign threads). The kernel keeps only 15 characters;
// logs use this one.
const std::string& current_thread_name();
void set_current_thread_name(const std::string& name);

// True on the process's first thread (the one main runs on): windowing
// layers want their event loop there.
bool on_main_thread();

}  // namespace drovane::base
