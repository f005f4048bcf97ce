/*
 * Prepares text for messages, logs and encoded output: lower-cased system errors, repaired UTF-8,
 * base64 and node addresses with their secrets masked. The functions are independent of each
 * other, keep no state and return new strings.
 */
#include "common/text.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool hasGrpcScheme(std::string_view address) {
  for (std::string_view scheme : {"dns:", "ipv4:", "ipv6:", "unix:", "unix-abstract:"}) {
    if (address.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for negative values, hence the cast through unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string validUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
    // below 0x80.
    std::uint32_t min = 0;
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      len = 2;
      cp = lead & 0x1f;
      min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      len = 3;
      cp = lead & 0x0f;
      min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      len = 4;
      cp = lead & 0x07;
      min = 0x10000;
    }
    // A stray continuation byte, or a lead of F8 and above, leaves len at 0. The length test also
    // keeps the loop below from reading past the end.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      ok = (next & 0xc0) == 0x80;
      cp = (cp << 6) | (next & 0x3f);
    }
    ok = ok && cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Advances one byte, not len, so the following bytes are judged afresh: E2 82 41 gives two
      // replacements and then "A".
      ++i;
    }
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Passing true pumps all input through the encoder in the constructor and ends the message, so
  // `out` is complete, padding included, on the next line. Each filter owns the one attached to
  // it.
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(),
                                true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out),
                                                            /*insertLineBreaks=*/false));
  return out;
}

std::string maskNodeAddress(std::string_view address, const MaskRules& rules) {
  std::string out;
  std::string_view rest = address;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    out.append(rest.substr(0, sep + 3));
    rest.remove_prefix(sep + 3);
  }
  const bool keepsPath = rules.grpcTargets && hasGrpcScheme(address);
  const std::size_t tail = rest.find_first_of(keepsPath ? "?#" : "/?#");
  std::string_view authority = rest.substr(0, tail);
  // The last '@' ends the user info, so a password that itself contains '@' is masked whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (auto colon = user.find(':'); colon != std::string_view::npos) {
      out.append(user.substr(0, colon + 1)).append(kMask);
    } else {
      out.append(rules.loneUserIsSecret ? kMask : user);
    }
    // The '@' stays at the front of what remains and is appended with the host.
    authority.remove_prefix(at);
  }
  out.append(authority);
  if (tail == std::string_view::npos) return out;

  if (rules.maskTailWhole) {
    out.push_back(rest[tail]);
    out.append(kMask);
    return out;
  }
  std::string_view after = rest.substr(tail);
  after = after.substr(0, after.find('#'));
  const auto query = after.find('?');
  const std::string_view path = after.substr(0, query);
  if (path == "/") {
    out.append("/");
  } else if (!path.empty()) {
    out.append("/").append(kMask);
  }
  if (query != std::string_view::npos) out.append("?").append(kMask);
  return out;
}

}  // namespace corvane
