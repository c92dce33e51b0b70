/*
 * Checks and counts file bytes against the relay cap, and turns sizes into the short text of the
 * cap's refusal message.
 */
#include "files/relay_quota.h"

#include <fmt/format.h>

namespace drovane::target {

bool RelayQuota::refuses(uint64_t size) const {
  // A direct path is never refused and, in add, never counted.
  if (!relayed) return false;
  uint64_t used_now = relayed_bytes.load();
  uint64_t total = used_now + size;
  if (total < used_now) total = UINT64_MAX;  // saturate
  return total > kRelayQuotaBytes;
}

void RelayQuota::add(uint64_t size) {
  if (relayed) relayed_bytes.fetch_add(size);
}

std::string format_transfer_size(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB) return fmt::format("{:.1f}GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  // Rounds up: 1025 bytes gives 1 + 1 = "2KB", and exactly 51 MiB gives "51MB".
  if (bytes >= kMiB) return fmt::format("{}MB", bytes / kMiB + (bytes % kMiB != 0));
  return fmt::format("{}KB", bytes / kKiB + (bytes % kKiB != 0));
}

std::string relay_quota_message(uint64_t transfer_size, uint64_t used) {
  // add never checks the cap, so used may pass it; left then stays 0 instead of wrapping.
  uint64_t left = used > kRelayQuotaBytes ? 0 : kRelayQuotaBytes - used;
  return fmt::format(
      "서버 경유(릴레이) 연결에서는 파일 전송이 세션당 {}까지입니다. 이번 {} — 남은 양 {}. 직결로 연결되면 제한이 "
      "없습니다.",
      format_transfer_size(kRelayQuotaBytes), format_transfer_size(transfer_size), format_transfer_size(left));
}

}  // namespace drovane::target
