#pragma once
// The block a node answers eth_getBlockByNumber with in the estimation tests: every field
// the client checks, in valid form, and a base fee of 10 gwei unless left out.

#include <string>

#include "chain/eth/jsonrpc.h"

namespace corvane::eth::testing {

inline Json headerJson(bool withBaseFee = true) {
  Json h{{"parentHash", "0x" + std::string(64, 'a')},
         {"sha3Uncles", "0x" + std::string(64, 'b')},
         {"stateRoot", "0x" + std::string(64, 'c')},
         {"transactionsRoot", "0x" + std::string(64, 'd')},
         {"receiptsRoot", "0x" + std::string(64, 'e')},
         {"logsBloom", "0x" + std::string(512, '0')},
         {"difficulty", "0x0"},
         {"number", "0x1b4"},
         {"gasLimit", "0x1c9c380"},
         {"gasUsed", "0x0"},
         {"timestamp", "0x6553f100"},
         {"extraData", "0x"}};
  if (withBaseFee) h["baseFeePerGas"] = "0x2540be400";
  return h;
}

}  // namespace corvane::eth::testing
