/*
 * Puts a small ERC-20 token on an anvil node and sets and reads its balances without sending a
 * transaction. The code and the balances are written straight into the node's state, while reads
 * go through the token's own balanceOf. A token must therefore be installed before its balance can
 * be read. The AnvilRpc overloads pass their URL to the functions that take one.
 */
#include "erc20.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "anvil.h"
#include "common/hash.h"
#include "log/log.h"

namespace corvane::testsupport {

// Checks only the scheme and contacts no node, so an unreachable URL fails at the first call
// instead.
Result<AnvilRpc> AnvilRpc::dial(const std::string& httpUrl) {
  if (httpUrl.rfind("http://", 0) != 0 && httpUrl.rfind("https://", 0) != 0) {
    return fail("anvil admin calls need an http URL");
  }
  return AnvilRpc(httpUrl);
}

Result<eth::Json> AnvilRpc::call(const std::string& method, eth::Json params) {
  return anvilCall(url_, method, std::move(params));
}

Result<BigInt> AnvilRpc::balance(const eth::Address& who) { return ethGetBalance(url_, who); }

Result<eth::Json> AnvilRpc::receipt(const std::string& txHash) {
  auto r = ethGetTransactionReceipt(url_, txHash);
  if (!r) return r.error();
  if (r->is_null()) return fail("no receipt for " + txHash);
  return r;
}

Result<Bytes> tokenRuntimeCode() {
  // The source tree is found from this file's own path, so a fresh build needs no setup.
  const auto path = std::filesystem::path(log::compiledPath(__FILE__)).parent_path() / "erc20" /
                    "token.runtime.hex";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Trailing line ends and spaces are not hex digits, so they go before decoding. A missing file
  // and a blank one both leave empty text and give the same error.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return fail("cannot read " + path.string());
  return hexDecode(text);
}

Status installToken(const std::string& httpUrl, const eth::Address& token) {
  auto code = tokenRuntimeCode();
  if (!code) return code.error();
  return anvilSetCode(httpUrl, token, *code);
}

Status setTokenBalance(const std::string& httpUrl, const eth::Address& token,
                       const eth::Address& owner, const BigInt& amount) {
  Bytes key(64, 0);  // pad32(owner) ++ pad32(0): the mapping is slot 0
  // An address has 20 bytes, so 12 zero bytes pad it to 32. Bytes 32 to 63 stay zero and stand for
  // slot 0.
  std::copy(owner.begin(), owner.end(), key.begin() + 12);
  const Hash32 slot = keccak256(key);
  // A storage word is 32 bytes, so 1000000 becomes 29 zero bytes followed by 0f4240.
  auto value = toBigEndian(amount, 32);
  if (!value) return fail("token balance does not fit in 256 bits");
  auto r = anvilCall(httpUrl, "anvil_setStorageAt",
                     nlohmann::ordered_json::array({eth::lowerText(token), "0x" + hexEncode(slot),
                                                    "0x" + hexEncode(*value)}));
  if (!r) return r.error();
  return {};
}

Result<BigInt> tokenBalance(const std::string& httpUrl, const eth::Address& token,
                            const eth::Address& owner) {
  // The call data is a 4-byte selector and one 32-byte argument. The owner starts at byte 16,
  // after the selector and 12 bytes of padding.
  Bytes data(36, 0);
  const std::uint8_t selector[] = {0x70, 0xa0, 0x82, 0x31};  // balanceOf(address)
  std::copy(std::begin(selector), std::end(selector), data.begin());
  std::copy(owner.begin(), owner.end(), data.begin() + 16);
  auto answer = ethCall(httpUrl, token, data);
  if (!answer) return answer.error();
  // An address without code answers with no bytes, so a token that was never installed gives an
  // error and not a balance of zero.
  if (answer->size() != 32) {
    return fail("balanceOf answered " + std::to_string(answer->size()) + " bytes");
  }
  return fromBigEndian(*answer);
}

Status installToken(AnvilRpc& rpc, const eth::Address& token) {
  return installToken(rpc.url(), token);
}

Status setTokenBalance(AnvilRpc& rpc, const eth::Address& token, const eth::Address& owner,
                       const BigInt& amount) {
  return setTokenBalance(rpc.url(), token, owner, amount);
}

Result<BigInt> tokenBalance(AnvilRpc& rpc, const eth::Address& token, const eth::Address& owner) {
  return tokenBalance(rpc.url(), token, owner);
}

}  // namespace corvane::testsupport
