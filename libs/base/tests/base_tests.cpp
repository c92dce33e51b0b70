#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/base/line_rate.h"
#include "drovane/base/panic.h"
#include "drovane/base/process.h"
#include "drovane/base/service_flags.h"
#include "drovane/base/service_log.h"
#include "drovane/base/text.h"
#include "drovane/base/thread.h"
#include "drovane/base/time.h"
#include "drovane/base/tmpdir.h"
#include "drovane/base/utf8.h"
#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"

using namespace drovane::base;
namespace fs = std::filesystem;

namespace {
fs::path make_temp_folder() { return drovane::testing::make_temp_folder("drovane-base"); }
using drovane::testing::read_text;
}  // namespace

TEST(Channel, ManyProducersDrainThenClosed) {
  Channel<int> ch;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ch.send(t * 1000 + i);
    });
  for (auto& t : ts) t.join();
  ch.close();
  EXPECT_FALSE(ch.send(7));
  std::vector<bool> seen(4000, false);
  int n = 0;
  while (auto v = ch.recv()) {
    ASSERT_FALSE(seen[*v]);
    seen[*v] = true;
    ++n;
  }
  EXPECT_EQ(n, 4000);
}

TEST(Channel, ReceiveWithDeadline) {
  Channel<std::string> ch;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(30), out), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.send("late");
  });
  EXPECT_EQ(ch.recv_for(std::chrono::seconds(5), out), RecvStatus::Ok);
  EXPECT_EQ(out, "late");
  late.join();
  ch.close();
  EXPECT_EQ(ch.recv_for(std::chrono::seconds(5), out), RecvStatus::Closed);
}

TEST(Channel, CountsTheBytesOfWhatWaits) {
  Channel<std::vector<uint8_t>> ch;
  ch.send(std::vector<uint8_t>(100));
  ch.send(std::vector<uint8_t>(23));
  EXPECT_EQ(ch.queued_bytes(), 123u);
  std::vector<uint8_t> out;
  EXPECT_EQ(ch.recv_for(std::chrono::seconds(5), out), RecvStatus::Ok);
  EXPECT_EQ(ch.queued_bytes(), 23u);
  EXPECT_TRUE(ch.try_recv().has_value());
  EXPECT_EQ(ch.queued_bytes(), 0u);
  ch.close();
  EXPECT_FALSE(ch.send(std::vector<uint8_t>(9)));  // a refused value is not counted
  EXPECT_EQ(ch.queued_bytes(), 0u);
}

TEST(Channel, SendBoundedKeepsBothTheItemAndTheByteBound) {
  // Each value counts exactly the bytes its sender says; the bounds are
  // checked with the value in.
  struct Case {
    const char* name;
    size_t max_items, max_bytes;
    std::vector<size_t> sends;  // bytes of each send, in order
    std::vector<SendStatus> expected;
  };
  constexpr auto Sent = SendStatus::Sent;
  constexpr auto Full = SendStatus::Full;
  const Case cases[] = {
      {"item bound only", 2, SIZE_MAX, {0, 0, 0}, {Sent, Sent, Full}},
      {"byte bound only", SIZE_MAX, 100, {60, 41, 40, 0, 1}, {Sent, Full, Sent, Sent, Full}},
      {"both, items first", 2, 100, {10, 10, 10}, {Sent, Sent, Full}},
      {"both, bytes first", 3, 100, {90, 11, 10, 1}, {Sent, Full, Sent, Full}},
      {"one value past the bound", 5, 100, {101, 100}, {Full, Sent}},
      {"no overflow", SIZE_MAX, SIZE_MAX, {1, SIZE_MAX, SIZE_MAX - 1}, {Sent, Full, Sent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch;
    size_t counted = 0;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      EXPECT_EQ(ch.send_bounded(int(i), c.sends[i], c.max_items, c.max_bytes), c.expected[i]) << "send " << i;
      if (c.expected[i] == Sent) counted += c.sends[i];
    }
    EXPECT_EQ(ch.queued_bytes(), counted);  // a refused value is not counted
  }

  // Room comes back as values leave; after close nothing more goes in, what
  // waits still comes out in order.
  Channel<int> ch;
  EXPECT_EQ(ch.send_bounded(1, 50, 2, 100), Sent);
  EXPECT_EQ(ch.send_bounded(2, 50, 2, 100), Sent);
  EXPECT_EQ(ch.send_bounded(3, 1, 2, 100), Full);
  EXPECT_EQ(ch.try_recv(), std::optional<int>(1));
  EXPECT_EQ(ch.send_bounded(4, 50, 2, 100), Sent);
  ch.close();
  EXPECT_EQ(ch.send_bounded(5, 0, 2, 100), SendStatus::Closed);
  EXPECT_EQ(ch.try_recv(), std::optional<int>(2));
  EXPECT_EQ(ch.try_recv(), std::optional<int>(4));
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  EXPECT_EQ(ch.queued_bytes(), 0u);
}

TEST(Channel, SendWithinKeepsWhatWaitsUnderItsLimit) {
  // Values of any kind count what they hold outside themselves plus their place.
  struct Message {
    int id;
  };
  Channel<Message> ch;
  const size_t place = [] {
    Channel<Message> probe;
    probe.send_within(Message{0}, 0, SIZE_MAX);
    return probe.queued_bytes();
  }();
  ASSERT_GE(place, sizeof(Message));
  const size_t limit = 1000 + 2 * place;
  EXPECT_EQ(ch.send_within(Message{1}, 600, limit), SendStatus::Sent);
  EXPECT_EQ(ch.send_within(Message{2}, 401, limit), SendStatus::Full);  // one byte too many
  EXPECT_EQ(ch.send_within(Message{3}, 400, limit), SendStatus::Sent);  // exactly the limit
  EXPECT_EQ(ch.send_within(Message{4}, 0, limit), SendStatus::Full);    // even an empty one takes room
  EXPECT_EQ(ch.queued_bytes(), limit);
  EXPECT_EQ(ch.try_recv()->id, 1);  // room comes back as values leave
  EXPECT_EQ(ch.send_within(Message{5}, 600, limit), SendStatus::Sent);
  EXPECT_EQ(ch.send_within(Message{6}, SIZE_MAX, SIZE_MAX), SendStatus::Full);  // no overflow
  ch.send(Message{7});                                                          // plain sends are not bounded
  EXPECT_EQ(ch.size(), 3u);
  ch.close();
  EXPECT_EQ(ch.send_within(Message{8}, 0, limit), SendStatus::Closed);
  std::vector<int> ids;
  while (auto m = ch.try_recv()) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 7}));
  EXPECT_EQ(ch.queued_bytes(), 0u);
}

TEST(Text, PeerTextsAreCutOnACharacterBoundary) {
  using drovane::base::cut_peer_text;
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…(+1 bytes)"},
      // "가" is three bytes: it is kept whole or left out whole.
      {"ab가나", 4, "ab…(+6 bytes)"},
      {"ab가나", 5, "ab가…(+3 bytes)"},
      // Bytes that are no UTF-8 count one by one (and are written escaped).
      {"\xff\xff\xff", 2, "\\xff\\xff…(+1 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_peer_text(c.text, c.max), c.want) << c.text << " " << c.max;
  const std::string huge(3 << 20, 'A');
  const std::string cut = cut_peer_text(huge);
  EXPECT_EQ(cut, std::string(256, 'A') + "…(+3145472 bytes)");
}

// Nothing a peer sends can start a line of its own in a log or pass for an
// escape: every control character, line separator, stray byte and backslash
// is written as an escape; the cut counts the peer's own bytes.
TEST(Text, PeerTextsAreEscaped) {
  using drovane::base::cut_peer_text;
  using drovane::base::quote_peer_text;
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain 거실 맥 \"quoted\"", "plain 거실 맥 \"quoted\""},
      {"a\nb", "a\\nb"},
      {"fake\n[daemon] 데몬 종료\n", "fake\\n[daemon] 데몬 종료\\n"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\x07"
                   "esc\x1b[2Jdel\x7f",
                   20),
       "nul\\x00bell\\x07esc\\x1b[2Jdel\\x7f"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},
      // U+0085 (next line), U+2028 and U+2029 end lines for some readers.
      {"c1\u0085ls\u2028ps\u2029", "c1\\u{0085}ls\\u{2028}ps\\u{2029}"},
      // A stray byte and a cut-off sequence, byte by byte.
      {"bad\xc3(\xe2\x82", "bad\\xc3(\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    const std::string got = cut_peer_text(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    for (unsigned char b : got) EXPECT_FALSE(b < 0x20 || b == 0x7F) << got;
  }
  // The cut comes first: 256 of the peer's bytes, however long they become.
  EXPECT_EQ(cut_peer_text(std::string(300, '\n')), [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\\n";
    return s + "…(+44 bytes)";
  }());
  EXPECT_EQ(quote_peer_text("12 34\n"), "\"12 34\\n\"");
  EXPECT_EQ(quote_peer_text("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(quote_peer_text("abcdef", 3), "\"abc…(+3 bytes)\"");
}

// A burst, then one line each period; what was left out is counted for the
// next line written. The clock is given, so the table runs in no time.
TEST(LineRate, BurstThenOnePerPeriodWithTheCountLeftOut) {
  using namespace std::chrono_literals;
  using Clock = LineRate::Clock;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> want;  // nothing: left out
  };
  const std::vector<Step> steps = {
      {0ms, 0},
      {0ms, 0},
      {0ms, 0},  // the burst of three
      {10ms, std::nullopt},
      {50ms, std::nullopt},
      {99ms, std::nullopt},  // not yet a period after the burst began
      {100ms, 3},            // one token came: the three left out are told
      {150ms, std::nullopt},
      {200ms, 1},
      {1000ms, 0},
      {1000ms, 0},
      {1000ms, 0},  // a long pause refills the burst, no more
      {1000ms, std::nullopt},
      {1100ms, 1},
  };
  LineRate rate(3, 100ms);
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(rate.admit(t0 + steps[i].at), steps[i].want) << "step " << i << " at " << steps[i].at.count() << " ms";
}

// Lines of one kind from several threads: never more than the bound, and
// every line is either written or counted.
TEST(LineRate, ThreadsShareOneBound) {
  using namespace std::chrono_literals;
  LineRate rate(5, 1h);
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (rate.admit()) ++written;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 5);
}

TEST(TempDir, FollowsTmpdirAndRefusesPlantedLinks) {
  fs::path dir = make_temp_folder();
  setenv("TMPDIR", dir.c_str(), 1);
  EXPECT_EQ(temp_file_path("x.txt"), dir / "x.txt");
  // A link planted at a well-known name must not redirect the write.
  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir / "drovane_punch.txt");
  EXPECT_FALSE(write_private_file(temp_file_path("drovane_punch.txt"), OpenMode::Append, "x\n"));
  EXPECT_EQ(read_text(victim), "keep");
  // A normal file is created 0600 and appended line by line.
  ASSERT_TRUE(write_private_file(dir / "log", OpenMode::Append, "a\n"));
  ASSERT_TRUE(write_private_file(dir / "log", OpenMode::Append, "b\n"));
  EXPECT_EQ(read_text(dir / "log"), "a\nb\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_private_file(dir / "log", OpenMode::Truncate, "c"));
  EXPECT_EQ(read_text(dir / "log"), "c");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  fs::remove_all(dir);
}

TEST(Time, LogStampFormat) {
  std::string s = format_log_line();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)"))) << s;
  // A fixed instant in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1741356309) + std::chrono::milliseconds(123);
  EXPECT_EQ(format_log_line(t), "03-07 14:05:09.123");
  auto t2 = std::chrono::system_clock::from_time_t(1741356309) + std::chrono::milliseconds(7);
  EXPECT_EQ(format_log_line(t2), "03-07 14:05:09.007");
  unsetenv("TZ");
  tzset();
  auto a = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(monotonic_ms(), a + 5);
}

namespace {
std::atomic<int> g_reports{0};
std::string g_last;
void test_hook(const std::string& text) {
  g_last = text;
  g_reports++;
}
}  // namespace

TEST(Threads, PanicInWorkerIsReportedAndProcessLivesOn) {
  install_panic_hook(test_hook);
  auto t = spawn_named("a-very-long-thread-name", [] {
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    EXPECT_STREQ(kernel, "a-very-long-thr");
    EXPECT_EQ(current_thread_name(), "a-very-long-thread-name");
    throw std::runtime_error("boom in worker");
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(g_reports.load(), 1);
  EXPECT_TRUE(std::regex_search(g_last, std::regex("^thread 'a-very-long-thread-name' panicked at "
                                                   "[^\n]*base_tests\\.cpp:[0-9]+:\nboom in worker\nstack backtrace:")))
      << g_last;
  EXPECT_EQ(current_thread_name(), "main");
}

namespace {
[[gnu::noinline]] void parse_the_configuration_block(int n) {
  if (n > 0) throw std::invalid_argument("bad configuration block");
}
[[gnu::noinline]] int read_past_the_end(const std::vector<int>& v) { return v.at(v.size() + 2); }
}  // namespace

// The report says where the exception was thrown, although the catch-all that
// reports it runs after unwinding has left that place.
TEST(Threads, PanicReportCarriesTheThrowSite) {
  install_panic_hook(test_hook);
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string message, function;
  };
  const std::vector<Case> cases = {
      {"own throw", [] { parse_the_configuration_block(1); }, "bad configuration block",
       "parse_the_configuration_block"},
      // Thrown inside the standard library: placed at the program's call.
      {"library throw",
       [] {
         (void)read_past_the_end({1, 2});
       },
       "vector::_M_range_check", "read_past_the_end"},
      // Caught, kept and rethrown elsewhere: still the original site.
      {"rethrown",
       [] {
         std::exception_ptr kept;
         try {
           parse_the_configuration_block(2);
         } catch (...) {
           kept = std::current_exception();
         }
         std::rethrow_exception(kept);
       },
       "bad configuration block", "parse_the_configuration_block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_last.clear();
    auto t = spawn_named("site-test", c.body);
    ASSERT_TRUE(t.has_value());
    t->join();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g_last, m, std::regex("^thread 'site-test' panicked at ([^\n]*):\n([^\n]*)\n")))
        << g_last;
    EXPECT_TRUE(m[1].str().find("base_tests.cpp:") != std::string::npos) << g_last;
    EXPECT_NE(m[2].str().find(c.message), std::string::npos) << g_last;
    // The stack of the throw, not of the catch: the throwing function is in it.
    const auto stack = g_last.substr(g_last.find("stack backtrace:"));
    EXPECT_NE(stack.find(c.function), std::string::npos) << g_last;
    EXPECT_NE(stack.find("base_tests.cpp:"), std::string::npos) << g_last;
  }
}

TEST(Threads, FatalStopExitsWith101) {
  EXPECT_EXIT(fatal_stop("event loop"), testing::ExitedWithCode(101), "event loop");
}

// ---- the service host's part of the process base ----

TEST(Text, Utf8Errors) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  } cases[] = {
      {"", std::nullopt},
      {"plain ascii\n", std::nullopt},
      {"한글 ✓ 𝄞", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},     // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},         // broken inside
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},           // cut at the end
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

TEST(Text, TrimAndCaseFold) {
  EXPECT_EQ(trim_white_space(" \t gate1.example \r\n"), "gate1.example");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_TRUE(equals_ignoring_ascii_case("GATE1.Drovane.EXAMPLE", "gate1.drovane.example"));
  EXPECT_FALSE(equals_ignoring_ascii_case("gate1", "gate2"));
  EXPECT_FALSE(equals_ignoring_ascii_case("gate", "gate1"));
}

TEST(Text, EachLine) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"v=0", {"v=0"}},
      {"v=0\n", {"v=0"}},              // a final '\n' makes no empty line
      {"a\n\nb", {"a", "", "b"}},      // an empty line inside counts
      {"a\r\nb\r\n", {"a\r", "b\r"}},  // only '\n' ends a line
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for_each_line(c.text, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST(Process, EnclosingAppBundle) {
  struct Case {
    const char* exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Applications/Drovane Host.app/Contents/MacOS/drovane-service", "/Applications/Drovane Host.app"},
      {"/Users/a/x.app/Contents/MacOS/drovane-service", "/Users/a/x.app"},
      {"/Users/a/x.App/Contents/MacOS/drovane-service", std::nullopt},  // case-sensitive
      {"/Users/a/x.apps/Contents/MacOS/drovane-service", std::nullopt},
      {"/opt/build/apps/service-host/drovane-service", std::nullopt},
      {"/.app/Contents/MacOS/drovane-service", std::nullopt},  // ".app" alone has no extension
      {"/Contents/MacOS/drovane-service", std::nullopt},       // the bundle would be "/"
      {"/MacOS/drovane-service", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = enclosing_app_bundle(c.exe);
    EXPECT_EQ(b ? std::optional<std::string>(b->string()) : std::nullopt, c.bundle) << c.exe;
  }
}

TEST(Process, ExecutablePathIsReadOnceAtStart) {
  remember_executable_path();
  const fs::path first = executable_path();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.filename(), "base_tests");
  // The same object every time: nothing reads /proc again later.
  EXPECT_EQ(&executable_path(), &executable_path());
}

// The child's standard streams: given descriptors land on 0, 1 and 2, also
// when one of them already sits on a number another stream needs.
TEST(Process, ChildGetsTheGivenStandardStreams) {
  const fs::path dir = make_temp_folder();
  auto open_file = [&](const char* name, int flags) { return ::open((dir / name).c_str(), flags | O_CLOEXEC, 0600); };
  std::ofstream(dir / "in") << "hello\n";
  const int in = open_file("in", O_RDONLY), out = open_file("out", O_WRONLY | O_CREAT | O_TRUNC),
            err = open_file("err", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
  const struct {
    const char* name;
    ChildStdio stdio;
    std::string want_out, want_err;
  } cases[] = {
      {"three files", {in, out, err}, "got hello\n", "to err\n"},
      {"output and error in one file", {in, out, out}, "got hello\nto err\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    ASSERT_EQ(::ftruncate(out, 0), 0);
    ASSERT_EQ(::ftruncate(err, 0), 0);
    ASSERT_EQ(::lseek(out, 0, SEEK_SET), 0);
    ASSERT_EQ(::lseek(err, 0, SEEK_SET), 0);
    auto pid =
        spawn_clean_child("/bin/sh", {"sh", "-c", "read x; echo \"got $x\"; echo 'to err' >&2"}, nullptr, c.stdio);
    ASSERT_TRUE(pid) << pid.error().message();
    auto status = wait_for_child(*pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_wait_status(*status), "exit status: 0");
    EXPECT_EQ(read_text(dir / "out"), c.want_out);
    EXPECT_EQ(read_text(dir / "err"), c.want_err);
  }
  // The three streams rotated: what this process has on 0, 1 and 2 is kept
  // aside first, then the child's in is our 2, its out our 0, its err our 1.
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
  ASSERT_EQ(::ftruncate(out, 0), 0);
  ASSERT_EQ(::ftruncate(err, 0), 0);
  ASSERT_EQ(::lseek(out, 0, SEEK_SET), 0);
  ASSERT_EQ(::lseek(err, 0, SEEK_SET), 0);
  ::dup2(in, 2);
  ::dup2(out, 0);
  ::dup2(err, 1);
  auto pid = spawn_clean_child("/bin/sh", {"sh", "-c", "read x; echo \"got $x\"; echo 'to err' >&2"}, nullptr,
                               ChildStdio{2, 0, 1});
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(pid) << pid.error().message();
  auto status = wait_for_child(*pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe_wait_status(*status), "exit status: 0");
  EXPECT_EQ(read_text(dir / "out"), "got hello\n");
  EXPECT_EQ(read_text(dir / "err"), "to err\n");
  for (int fd : {in, out, err}) ::close(fd);
  fs::remove_all(dir);
}

TEST(ProcessFlags, StartClearAndChooseExitCode) {
  EXPECT_FALSE(stop_requested.is_set());
  EXPECT_FALSE(update_pending.is_set());
  EXPECT_FALSE(restart_requested.is_set());
  EXPECT_EQ(daemon_exit_code(), 0);
  stop_requested.set();
  EXPECT_EQ(daemon_exit_code(), 0);
  restart_requested.set();
  EXPECT_EQ(daemon_exit_code(), 75);
  restart_requested.clear();
  stop_requested.clear();
  EXPECT_EQ(daemon_exit_code(), 0);
}

TEST(ServiceLog, EntryGoesToStderrAndPrivateFile) {
  const fs::path home = make_temp_folder();
  setenv("HOME", home.c_str(), 1);
  const mode_t old_mask = umask(0);  // the file's mode must not depend on the umask
  testing::internal::CaptureStderr();
  log_line("daemon", "데몬 시작 pid=1 버전=1.0.2");
  log_line("panic", "first line\nsecond line");
  const std::string err = testing::internal::GetCapturedStderr();
  umask(old_mask);
  const fs::path log = home / "Library/Logs/Drovane/drovane-service.log";
  ASSERT_EQ(service_log_path(), log);
  const std::string want = "[daemon] 데몬 시작 pid=1 버전=1.0.2\n[panic] first line\nsecond line\n";
  EXPECT_EQ(read_text(log), want);
  EXPECT_EQ(err, want);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove_all(home);
}

TEST(ServiceLog, RepeatedLinesAreBoundedAndTheGapIsCounted) {
  using namespace std::chrono_literals;
  const fs::path home = make_temp_folder();
  setenv("HOME", home.c_str(), 1);
  LineRate rate(2, 200ms);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) log_line_limited(rate, "daemon", fmt::format("refused {}", i));
  std::this_thread::sleep_for(250ms);
  log_line_limited(rate, "daemon", "refused 5");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(home / "Library/Logs/Drovane/drovane-service.log"),
            "[daemon] refused 0\n[daemon] refused 1\n[daemon] 같은 종류 줄 3개 생략(너무 잦음)\n[daemon] refused 5\n");
  fs::remove_all(home);
}

TEST(ServiceLog, WithoutHomeOnlyStderr) {
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(service_log_path(), std::nullopt);
    testing::internal::CaptureStderr();
    log_line("daemon", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[daemon] x\n");
  }
  EXPECT_FALSE(fs::exists("Library/Logs/Drovane/drovane-service.log"));
}
