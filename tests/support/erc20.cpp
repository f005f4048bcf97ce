#include "erc20.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/eth/http_transport.h"
#include "chain/eth/node_address.h"
#include "common/hash.h"

namespace corvane::testing {
namespace {

std::string hexOfFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

Result<AnvilRpc> AnvilRpc::dial(const std::string& httpUrl) {
  auto address = eth::parseNodeAddress(httpUrl);
  if (!address) return address.error();
  if (address->transport != eth::Transport::Http) return fail("anvil admin calls need an http URL");
  return AnvilRpc(eth::makeHttpTransport(*address));
}

Result<eth::Json> AnvilRpc::call(const std::string& method, eth::Json params) {
  const std::uint64_t id = nextId_++;
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  auto response = transport_->roundTrip(ctx, id, eth::requestText(id, method, params));
  if (!response) return fail(method + ": " + response.error().message());
  auto result = eth::responseResult(*response);
  if (!result) return fail(method + ": " + result.error().message());
  return result;
}

Result<BigInt> AnvilRpc::balance(const eth::Address& who) {
  auto r = call("eth_getBalance", eth::Json::array({eth::lowerText(who), "latest"}));
  if (!r) return r.error();
  return eth::readBig(*r);
}

Result<eth::Json> AnvilRpc::receipt(const std::string& txHash) {
  auto r = call("eth_getTransactionReceipt", eth::Json::array({txHash}));
  if (!r) return r.error();
  if (r->is_null()) return fail("no receipt for " + txHash);
  return r;
}

Result<Bytes> tokenRuntimeCode() {
  // The source tree is found from this file's own path, so a fresh build needs no setup.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "erc20" / "token.runtime.hex";
  const std::string text = hexOfFile(path);
  if (text.empty()) return fail("cannot read " + path.string());
  return hexDecode(text);
}

Status installToken(AnvilRpc& rpc, const eth::Address& token) {
  auto code = tokenRuntimeCode();
  if (!code) return code.error();
  auto r =
      rpc.call("anvil_setCode", eth::Json::array({eth::lowerText(token), eth::bytesText(*code)}));
  if (!r) return r.error();
  return {};
}

Status setTokenBalance(AnvilRpc& rpc, const eth::Address& token, const eth::Address& owner,
                       const BigInt& amount) {
  Bytes key(64, 0);  // pad32(owner) ++ pad32(0): the mapping is slot 0
  std::copy(owner.begin(), owner.end(), key.begin() + 12);
  const Hash32 slot = keccak256(key);
  auto value = toBigEndian(amount, 32);
  if (!value) return fail("token balance does not fit in 256 bits");
  auto r = rpc.call(
      "anvil_setStorageAt",
      eth::Json::array({eth::lowerText(token), eth::bytesText(slot), eth::bytesText(*value)}));
  if (!r) return r.error();
  return {};
}

Result<BigInt> tokenBalance(AnvilRpc& rpc, const eth::Address& token, const eth::Address& owner) {
  Bytes data(36, 0);
  const std::uint8_t selector[] = {0x70, 0xa0, 0x82, 0x31};  // balanceOf(address)
  std::copy(std::begin(selector), std::end(selector), data.begin());
  std::copy(owner.begin(), owner.end(), data.begin() + 16);
  eth::Json callObject = {{"to", eth::lowerText(token)}, {"data", eth::bytesText(data)}};
  auto r = rpc.call("eth_call", eth::Json::array({callObject, "latest"}));
  if (!r) return r.error();
  auto bytes = eth::readBytes(*r);
  if (!bytes) return bytes.error();
  if (bytes->size() != 32)
    return fail("balanceOf answered " + std::to_string(bytes->size()) + " bytes");
  return fromBigEndian(*bytes);
}

}  // namespace corvane::testing
