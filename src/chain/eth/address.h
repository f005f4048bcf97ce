#pragma once
// 20-byte Ethereum addresses and their text forms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::eth {

using Address = std::array<std::uint8_t, 20>;

// EIP-55 mixed-case checksum text: "0x" + 40 hex digits.
std::string checksumText(const Address& a);
// "0x" + 40 lower-case hex digits, the form JSON-RPC carries.
std::string lowerText(const Address& a);
// Strict: "0x"/"0X" + exactly 40 hex digits of either case.
[[nodiscard]] Result<Address> parseAddress(std::string_view text);
// The lenient reading of request addresses: after "0x", an odd digit count gets a
// leading '0', hex pairs are decoded from the left up to the first pair that is not
// hex, the last 20 bytes are kept and right-aligned. Never fails; the caller checks
// the prefix.
Address lenientAddress(std::string_view hexBody);

}  // namespace corvane::eth
