/*
 * Decides whether a node's refusal concerns the nonce by searching a lower-cased copy of its text
 * for fixed phrases; an empty or unfamiliar refusal gives false.
 */
#include "chain/eth/nonces.h"

#include <algorithm>
#include <cctype>

namespace corvane::eth {

bool showsNonceMismatch(std::string_view refusal) {
  std::string lower(refusal);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view marker :
       {"nonce too low", "already known", "replacement transaction underpriced"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::eth
