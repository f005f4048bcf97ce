#pragma once
// A Transfer request built field by field, as a caller would send it.

#include <string>

#include "corvane.pb.h"

namespace corvane::testsupport {

inline ::service::TransferRequest transferRequest(std::string id, std::string network,
                                                  std::string coin, std::string from,
                                                  std::string to, std::string amount) {
  ::service::TransferRequest r;
  r.set_id(std::move(id));
  r.set_network(std::move(network));
  r.set_coin(std::move(coin));
  r.set_from(std::move(from));
  r.set_to(std::move(to));
  r.set_amount(std::move(amount));
  return r;
}

}  // namespace corvane::testsupport
