// The stored statistics of one list: a 124-byte REG_BINARY record, little-endian, that other
// tools read too, so its layout is fixed:
//
//   offset size field
//        0   72 list name, 8-bit, NUL-terminated (at most 71 bytes kept; empty for the aggregate)
//       72   16 LastMessageDate, SYSTEMTIME in UTC; all zero when there is none
//       88    4 NewSubscribers        92 4 Rejects        96 4 TotalIncoming
//      100    4 TotalOutgoing        104 4 Unsubscribers
//      108   16 LastCleared, SYSTEMTIME in UTC
//
// A list's record is the value named after the list under
// HKLM\Software\Korvane\Merrowtide\ListStatistics; the aggregate's is the value "Statistics" under
// HKLM\Software\Korvane\Merrowtide.
//
// Failures: LoadStatistics returns false for a value that is missing, of another type or of
// another size (the caller starts from zero); SaveStatistics returns false when the registry
// refuses the write. Neither logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/variant.h"

namespace merrowtide::listserver {

inline constexpr size_t kStatisticsRecordSize = 124;
inline constexpr size_t kStatisticsNameBytes = 72;
inline constexpr char kAggregateValueName[] = "Statistics";

struct StatisticsValues {
  std::string name;  // "" for the aggregate
  int32_t totalIncoming = 0;
  int32_t totalOutgoing = 0;
  int32_t newSubscribers = 0;
  int32_t unsubscribers = 0;
  int32_t rejects = 0;
  DATE lastMessageDate;  // 0: none
  DATE lastCleared;
};

std::string EncodeStatisticsRecord(const StatisticsValues& values);
// False unless bytes is exactly one record. A SYSTEMTIME whose year is 0 (or that is no valid
// date) gives DATE 0.
[[nodiscard]] bool DecodeStatisticsRecord(std::string_view bytes, StatisticsValues* values);

[[nodiscard]] bool LoadStatistics(const std::string& name, StatisticsValues* values);
[[nodiscard]] bool SaveStatistics(const StatisticsValues& values);

}  // namespace merrowtide::listserver
