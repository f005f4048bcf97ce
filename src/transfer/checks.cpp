#include "transfer/checks.h"

#include "chain/eth/address.h"
#include "chain/tron/address.h"

namespace corvane::transfer {

namespace {

constexpr std::size_t kMaxTronAddressText = 64;

Result<chain::Account> readEthAccount(std::string_view address) {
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
  return chain::Account{Bytes(parsed->begin(), parsed->end()), std::move(normalized)};
}

Result<chain::Account> readTronAccount(std::string_view address) {
  if (address.empty() || address.front() != 'T') return fail("invalid address");
  // A TRON address is 34 characters; refusing long texts here keeps the quadratic Base58
  // decoding of a hostile multi-megabyte field off the call's thread.
  if (address.size() > kMaxTronAddressText) return fail("invalid address");
  auto decoded = tron::decodeAddress(address);
  if (!decoded) return decoded.error();
  std::string text = tron::addressText(*decoded);
  return chain::Account{std::move(*decoded), std::move(text)};
}

}  // namespace

Result<chain::Account> readAccount(chain::Network network, std::string_view address) {
  switch (network) {
    case chain::Network::Eth: return readEthAccount(address);
    case chain::Network::Tron: return readTronAccount(address);
  }
  return fail("invalid address");
}

Result<std::string> format(chain::Network network, std::string_view address) {
  auto account = readAccount(network, address);
  if (!account) return account.error();
  return std::move(account->text);
}

Result<CheckedTransfer, TransferError> checkRequest(::service::TransferRequest& req) {
  auto network = chain::parseNetwork(req.network());
  if (!network) return TransferError(Answer::UnknownNetwork);
  auto coin = chain::parseCoin(req.coin());
  if (!coin) return TransferError(Answer::UnknownCoin);

  auto from = readAccount(*network, req.from());
  auto to = readAccount(*network, req.to());
  if (!from || !to) return TransferError(Answer::AddressFormat);
  req.set_from(from->text);
  req.set_to(to->text);

  auto amount = parseDecimal(req.amount());
  if (!amount || *amount <= 0) return TransferError(Answer::InvalidAmount);
  return CheckedTransfer{*network,           *coin,         std::move(*from), std::move(*to),
                         std::move(*amount), std::move(req)};
}

}  // namespace corvane::transfer
