#pragma once
// Recording stand-ins for the programs the service host runs (launchctl,
// systemctl): shell scripts that append every call, one argument per line
// group, and answer each verb as the test says.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace drovane::service::testing {

class FakeTool {
 public:
  // The script goes to dir/name; its answers and its call log live in dir.
  FakeTool(std::filesystem::path dir, const std::string& name) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    program_ = dir_ / name;
    // Arguments are written one per line, a call ends with a line "--end--".
    // The answer is chosen by the first argument that is not an option.
    std::ofstream(program_) << "#!/bin/sh\n"
                               "d='"
                            << dir_.string()
                            << "'\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/calls\"; done\n"
                               "printf -- '--end--\\n' >> \"$d/calls\"\n"
                               "verb=''\n"
                               "for a in \"$@\"; do case \"$a\" in -*) ;; *) verb=\"$a\"; break ;; esac; done\n"
                               "if [ -f \"$d/read-stdin\" ]; then cat > \"$d/stdin\"; fi\n"
                               "if [ -f \"$d/$verb.out\" ]; then cat \"$d/$verb.out\"; fi\n"
                               "if [ -f \"$d/$verb.err\" ]; then cat \"$d/$verb.err\" >&2; fi\n"
                               "if [ -f \"$d/$verb.code\" ]; then exit \"$(cat \"$d/$verb.code\")\"; fi\n"
                               "exit 0\n";
    ::chmod(program_.c_str(), 0755);
  }

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& dir() const { return dir_; }

  // How the tool answers `verb` from now on.
  void answer(const std::string& verb, int code, const std::string& out = {}, const std::string& err = {}) const {
    std::ofstream(dir_ / (verb + ".code")) << code;
    std::ofstream(dir_ / (verb + ".out"), std::ios::binary) << out;
    std::ofstream(dir_ / (verb + ".err"), std::ios::binary) << err;
  }

  // Every call so far, each its list of arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls");
    std::string line;
    std::vector<std::string> call;
    while (std::getline(in, line)) {
      if (line == "--end--") {
        out.push_back(std::move(call));
        call.clear();
      } else {
        call.push_back(line);
      }
    }
    return out;
  }
  void clear_calls() const { std::filesystem::remove(dir_ / "calls"); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

}  // namespace drovane::service::testing
