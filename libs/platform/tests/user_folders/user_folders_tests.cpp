// The user's standard folders: the forms a user-dirs.dirs line takes, and the
// choice between the configured folder, the usual names and the home folder.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "drovane/platform/user_folders.h"
#include "drovane/testing/files.h"

using namespace drovane::platform;
namespace fs = std::filesystem;

// Each case names one variable: $HOME is replaced by home, trailing slashes are dropped, a name
// must match in full, and a relative or empty value counts as unset.
TEST(UserDirs, ConfiguredFolderTable) {
  const std::string home = "/home/kim";
  struct Case {
    const char* what;
    std::string content;
    const char* variable;
    std::optional<std::string> want;
  } cases[] = {
      {"quoted $HOME", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n", "XDG_DESKTOP_DIR", "/home/kim/바탕화면"},
      {"absolute, trailing slashes", "XDG_MUSIC_DIR=\"/srv/music//\"\n", "XDG_MUSIC_DIR", "/srv/music"},
      {"comments and other names skipped",
       "# XDG_DOWNLOAD_DIR=\"$HOME/x\"\nXDG_DOWNLOAD_DIRX=\"$HOME/y\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\n",
       "XDG_DOWNLOAD_DIR", "/home/kim/Down"},
      {"CRLF and surrounding blanks", "  XDG_VIDEOS_DIR = \"$HOME/v\"\r\n", "XDG_VIDEOS_DIR", std::nullopt},
      {"blanks inside the line", "\t XDG_VIDEOS_DIR=  \"$HOME/v\"  \r\n", "XDG_VIDEOS_DIR", "/home/kim/v"},
      {"relative value unusable, next line decides", "XDG_PICTURES_DIR=\"pics\"\nXDG_PICTURES_DIR=\"$HOME/Pics\"\n",
       "XDG_PICTURES_DIR", "/home/kim/Pics"},
      {"unquoted", "XDG_DOCUMENTS_DIR=$HOME/Docs", "XDG_DOCUMENTS_DIR", "/home/kim/Docs"},
      {"$HOME alone", "XDG_DESKTOP_DIR=\"$HOME/\"", "XDG_DESKTOP_DIR", "/home/kim"},
      {"missing", "XDG_MUSIC_DIR=\"$HOME/m\"\n", "XDG_DESKTOP_DIR", std::nullopt},
      {"empty value", "XDG_MUSIC_DIR=\"\"\n", "XDG_MUSIC_DIR", std::nullopt},
  };
  // Blanks before the name and after the value are allowed, but blanks around the equals sign make
  // the line unusable, which is why the CRLF case gives nothing.
  for (auto& c : cases) EXPECT_EQ(configured_user_dir(c.content, c.variable, home), c.want) << c.what;
}

// The file on disk: a file that is not UTF-8 is not read at all, so the usual
// folder names decide; one that is names the folder.
TEST(UserDirs, FileOnDiskAndItsFallbacks) {
  drovane::testing::TempFolder root("user-folders");
  const fs::path home = root / "home";
  // Both folders exist, so whichever one user_folder picks is a real directory, and the test tells
  // the configured folder from the usual name by which path comes back.
  fs::create_directories(home / "Pictures");
  fs::create_directories(home / "사진");
  std::map<std::string, std::string> vars{{"HOME", home.string()}};
  // The lookup reads vars by reference, so clearing it further down removes HOME for the calls
  // after that.
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  EXPECT_EQ(user_folder(UserFolder::pictures, env), (home / "Pictures").string());  // no file
  drovane::testing::write_text(home / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/사진\"\n");
  EXPECT_EQ(user_folder(UserFolder::pictures, env), (home / "사진").string());
  // A single 0xff byte makes the file invalid UTF-8, so the file is ignored and the usual Pictures
  // folder wins.
  drovane::testing::write_text(home / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/\xff\"\n");
  EXPECT_EQ(user_folder(UserFolder::pictures, env), (home / "Pictures").string());
  EXPECT_EQ(user_folder(UserFolder::home, env), home.string());
  // A value one past the last folder falls back to home.
  EXPECT_EQ(user_folder(static_cast<UserFolder>(kLastUserFolder + 1), env), home.string());
  vars.clear();
  // Without HOME there is nothing to build a path on, and the result is an empty string.
  EXPECT_EQ(user_folder(UserFolder::pictures, env), "");
}
