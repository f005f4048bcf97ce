#pragma once
// YAML readings of single fields, used by the environment overrides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "conf/conf.h"

namespace corvane::conf {

// A YAML sequence of texts replaces `into`; on error `into` is unchanged.
[[nodiscard]] Status decodeYamlList(std::vector<std::string>& into, std::string_view text);
// A YAML mapping with the record's keys (user, password, host, db) applied on `into`.
[[nodiscard]] Status decodeYamlMysql(MysqlSetting& into, std::string_view text);
// A chain id (parseChainId) from an environment value; the error names `key`.
[[nodiscard]] Status decodeChainIdText(std::optional<std::uint64_t>& into, std::string_view text,
                                       std::string_view key);
// A YAML true or false.
[[nodiscard]] Status decodeYamlFlag(bool& into, std::string_view text);
// A YAML number from 0 to 4294967295.
[[nodiscard]] Status decodeYamlCount(unsigned& into, std::string_view text);
// A YAML mapping with the journal's keys (enabled, recoverevery, recoverafter).
[[nodiscard]] Status decodeYamlJournal(journalSetting& into, std::string_view text);

// The numbers of the tracking section: the key in a file, the name after
// CORVANE_Tracking_ in the environment, the field.
struct TrackingCount {
  const char* key;
  const char* envName;
  unsigned trackingSetting::*field;
};
inline constexpr TrackingCount kTrackingCounts[] = {
    {"every", "Every", &trackingSetting::Every},
    {"batch", "Batch", &trackingSetting::Batch},
    {"ethconfirmations", "EthConfirmations", &trackingSetting::EthConfirmations},
    {"tronconfirmations", "TronConfirmations", &trackingSetting::TronConfirmations},
    {"bumpafterblocks", "BumpAfterBlocks", &trackingSetting::BumpAfterBlocks},
    {"maxfeecapgwei", "MaxFeeCapGwei", &trackingSetting::MaxFeeCapGwei},
};
// A YAML mapping with the tracking keys (enabled and kTrackingCounts).
[[nodiscard]] Status decodeYamlTracking(trackingSetting& into, std::string_view text);

}  // namespace corvane::conf
