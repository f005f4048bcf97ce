#pragma once
// Splitting "host:port" texts: the listen address, TRON node targets, the MySQL host and
// the authority of a node URL. Only the split is shared; what each reader accepts, and
// how it words a refusal, stays with the reader.

#include <optional>
#include <string_view>

namespace corvane {

struct HostPort {
  std::string_view host;                 // without the brackets of "[v6]"
  std::optional<std::string_view> port;  // the text after the ':' that ends the host
  bool bracketed = false;                // the text starts with '['
  bool unclosed = false;                 // ... and has no ']'
  bool strayAfterBracket = false;        // something other than ":port" follows the ']'
};

// "[host]" or "[host]:port" when the text starts with '['; otherwise the text before and
// after its last ':' ("host:port"), or the whole text as the host without one. Never fails:
// the reader decides what it refuses.
HostPort splitHostPort(std::string_view text);

// 1 to 65535 written in at most five decimal digits.
std::optional<unsigned> readPort(std::string_view text);

}  // namespace corvane
