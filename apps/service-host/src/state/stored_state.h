#pragma once
// What the service host keeps on disk between runs and between its two roles
// (settings window and daemon, separate processes): the account credentials
// with the cached gate, and the device id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace drovane::service {

struct Creds {
  std::string login_id;  // empty: no credentials
  std::string password;  // the daemon must present it at every registration
  std::string alias;     // the PC name agents see
  std::string device_id;
  std::string gate;          // cached host of the gate discovery assigned; may be empty
  std::string device_token;  // handed back at the next login by the settings window
  bool operator==(const Creds&) const = default;
};

// HOME/Library/Application Support/Drovane/service, or the same below /tmp
// without HOME. No file access.
std::filesystem::path service_data_dir();
std::filesystem::path creds_path();
std::filesystem::path device_id_path();

// The file text: the six fields joined by line feeds, none after the last.
std::string format_creds(const Creds& c);
// Pieces split at "\n" only (a carriage return stays in its field); fewer than
// four pieces give nothing; a fifth and sixth are gate and token; more are
// ignored; nothing is trimmed.
std::optional<Creds> parse_creds(std::string_view text);

// creds.bin: nothing when it does not exist; otherwise the record, nothing for
// a short file, or an error text.
std::expected<std::optional<Creds>, std::string> load_creds();

// Writes creds.bin and then device_id.txt, each replaced atomically. A field
// holding a control character (a line feed would shift every later field of
// the file) or text that is not UTF-8 is refused before anything is written.
std::expected<void, std::string> save_creds(const Creds& c);

// Removes creds.bin (and any half-written copy of it); never fails.
// device_id.txt stays so a later installation keeps the device id.
void delete_creds();

// Replaces the file with `bytes`, mode 0600, its folder set to 0700: the bytes
// go to a fresh temporary file in the same folder, are flushed to disk and
// renamed over the file, so a reader (or a crash) sees the old file or the new
// one, never a part.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The device id the settings window starts with: device_id.txt (trimmed),
// else the stored credentials' id, else a fresh 32-digit hexadecimal id.
std::string choose_device_id();
// The fresh id from its inputs (nanoseconds since the epoch, process id,
// counter value), for tests.
std::string make_device_id(std::uint64_t unix_nanos, std::uint64_t pid, std::uint64_t counter);

}  // namespace drovane::service
