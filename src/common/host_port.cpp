/*
 * Splits an address text into views of the caller's characters, which must outlive the HostPort,
 * and reads a port number separately, so a split port is still unchecked text.
 */
#include "common/host_port.h"

namespace corvane {

HostPort splitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    hp.bracketed = true;
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      hp.unclosed = true;
      hp.host = text.substr(1);
      return hp;
    }
    hp.host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (after.empty()) return hp;
    if (after.front() != ':') {
      hp.strayAfterBracket = true;
      return hp;
    }
    hp.port = after.substr(1);
    return hp;
  }
  // The last colon splits, so an unbracketed "::1" becomes host ":" and port "1".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = text;
    return hp;
  }
  hp.host = text.substr(0, colon);
  // "host:" yields a present but empty port, unlike "host", and readPort refuses it.
  hp.port = text.substr(colon + 1);
  return hp;
}

std::optional<unsigned> readPort(std::string_view text) {
  // Five digits keep value at 99999 or less, so it cannot overflow; "00080" reads as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace corvane
