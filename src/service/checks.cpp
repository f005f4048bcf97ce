#include "service/checks.h"

#include "chain/eth/address.h"
#include "chain/tron/address.h"

namespace corvane::server {

namespace {

constexpr std::size_t kMaxTronAddressText = 64;

bool knownNetwork(std::string_view network) { return network == "eth" || network == "tron"; }

bool knownCoin(std::string_view coin) {
  return coin == "eth" || coin == "trx" || coin == "usdc" || coin == "usdt";
}

Rejection reject(std::string_view code, std::string_view msg) {
  return Rejection{std::string(code), std::string(msg)};
}

}  // namespace

Result<std::string> format(std::string_view network, std::string_view address) {
  if (network == "eth") {
    // Read strictly: a transfer cannot be undone, so a typo must fail here instead of
    // becoming a valid-looking wrong destination ("0x" alone would be the zero address,
    // which burns whatever it receives).
    if (address.size() != 42 || address.substr(0, 2) != "0x") return fail("invalid address");
    auto parsed = eth::parseAddress(address);
    if (!parsed) return fail("invalid address");
    std::string normalized = eth::checksumText(*parsed);
    std::string_view body = address.substr(2);
    bool hasLower = body.find_first_of("abcdef") != std::string_view::npos;
    bool hasUpper = body.find_first_of("ABCDEF") != std::string_view::npos;
    // Mixed case claims an EIP-55 checksum; it must be the right one.
    if (hasLower && hasUpper && address != normalized) return fail("invalid address");
    return normalized;
  }
  if (address.empty() || address.front() != 'T') return fail("invalid address");
  // A TRON address is 34 characters; refusing long texts here keeps the quadratic Base58
  // decoding of a hostile multi-megabyte field off the call's thread.
  if (address.size() > kMaxTronAddressText) return fail("invalid address");
  auto decoded = tron::decodeAddress(address);
  if (!decoded) return decoded.error();
  return tron::addressText(*decoded);
}

CheckResult checkRequest(::service::TransferRequest& req) {
  if (!knownNetwork(req.network())) return {reject(kCodeNetwork, kMsgNetwork), 0};
  if (!knownCoin(req.coin())) return {reject(kCodeCoin, kMsgCoin), 0};

  auto from = format(req.network(), req.from());
  auto to = format(req.network(), req.to());
  if (!from || !to) return {reject(kCodeAddressFormat, kMsgAddressFormat), 0};
  req.set_from(std::move(*from));
  req.set_to(std::move(*to));

  auto amount = parseDecimal(req.amount());
  if (!amount || *amount <= 0) return {reject(kCodeAmount, kMsgAmount), 0};
  return {std::nullopt, std::move(*amount)};
}

::service::TransferResponse rejectionResponse(const ::service::TransferRequest& req,
                                              const Rejection& rejection) {
  ::service::TransferResponse resp;
  *resp.mutable_req() = req;
  resp.set_code(rejection.code);
  resp.set_msg(rejection.msg);
  return resp;
}

}  // namespace corvane::server
