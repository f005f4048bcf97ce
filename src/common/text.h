#pragma once
// Text helpers more than one unit needs: system error texts, UTF-8 repair, base64, and
// node addresses fit for a log line.

#include <string>
#include <string_view>

namespace corvane {

// strerror's text starting lower case ("permission denied"), the way our error texts read.
std::string errnoText(int err);

// `in` with each byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included) replaced by U+FFFD; valid text unchanged.
std::string validUtf8(std::string_view in);

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// How a node address loses its secrets before it is logged. Whatever the rules, the
// password of a user-info part never shows: it becomes "xxxxx".
struct MaskRules {
  // A user name without a password is taken for an API key and masked too.
  bool loneUserIsSecret = false;
  // Text in one of gRPC's own target forms ("dns:", "ipv4:", "ipv6:", "unix:",
  // "unix-abstract:") keeps its path, which names the host.
  bool grpcTargets = false;
  // Everything from the first '/', '?' or '#' after the host becomes one mask, its first
  // character kept ("/xxxxx"). Otherwise path and query are masked apart, a path of "/"
  // stays, and a fragment is dropped.
  bool maskTailWhole = false;
};
std::string maskNodeAddress(std::string_view address, const MaskRules& rules);

}  // namespace corvane
