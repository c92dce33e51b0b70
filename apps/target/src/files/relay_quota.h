#pragma once
// The per-session cap on file bytes over a relayed native path, shared by the
// file service and the clipboard worker.
#include <atomic>
#include <cstdint>
#include <string>

namespace drovane::target {

inline constexpr uint64_t kRelayQuotaBytes = 209715200;  // 200 MiB

struct RelayQuota {
  explicit RelayQuota(bool relayed = false) : relayed(relayed) {}

  bool relayed;
  std::atomic<uint64_t> relayed_bytes{0};

  // A transfer of `size` bytes would go over the cap (reaching it exactly is fine).
  bool refuses(uint64_t size) const;
  // Counts a finished transfer; only a relayed path counts.
  void add(uint64_t size);
  uint64_t used() const { return relayed_bytes.load(); }
};

// "1.5GB", "51MB", "1KB": whole megabytes and kilobytes rounded up.
std::string format_transfer_size(uint64_t bytes);

// The Korean explanation of the cap, with this transfer's size and what is left.
std::string relay_quota_message(uint64_t transfer_size, uint64_t used);

}  // namespace drovane::target
