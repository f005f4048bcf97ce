// The proxy environment variables are outside input (an operator's, or a container
// image's): reading them for a ws or wss connection must never crash; a proxy is only
// ever one of the values set; a host listed in no_proxy / NO_PROXY (or "*") goes
// direct; and a refused proxy URL never shows its password.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain/eth/node_address.h"
#include "lines.h"

namespace {

constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  using namespace corvane::eth;
  // Fields split at '\n': the seven variables in the order above, then the host. An
  // empty field leaves the variable unset.
  std::vector<std::string> fields = fuzz::linesOf(data, size, 8);
  for (auto& f : fields) {
    if (auto nul = f.find('\0'); nul != std::string::npos) f.resize(nul);
  }
  for (int i = 0; i < 7; ++i) {
    if (fields[i].empty()) {
      ::unsetenv(kNames[i]);
    } else {
      ::setenv(kNames[i], fields[i].c_str(), 1);
    }
  }
  const std::string& host = fields[7];
  for (bool tls : {false, true}) {
    auto proxy = proxyFromEnvironment(tls, host);
    if (proxy) {
      bool set = false;
      for (int i = 0; i < 5; ++i) set = set || *proxy == fields[i];
      if (!set || proxy->empty()) std::abort();
    }
    const std::string& noProxy = !fields[5].empty() ? fields[5] : fields[6];
    if (proxy && noProxy == "*") std::abort();
    if (proxy && !host.empty() && noProxy == host &&
        host.find_first_of(", ") == std::string::npos && host[0] != '.') {
      std::abort();
    }

    NodeAddress a;
    a.transport = Transport::Ws;
    a.tls = tls;
    a.scheme = tls ? "wss" : "ws";
    a.host = host;
    auto ws = wsProxyFor(a);
    if (!ws && proxy) {
      auto parsed =
          parseNodeAddress(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy);
      // (A password that reads like the mask itself proves nothing.)
      if (parsed && parsed->password && parsed->password->size() >= 4 &&
          parsed->password->find("xxxxx") == std::string::npos &&
          ws.error().message().find(":" + *parsed->password + "@") != std::string::npos) {
        std::abort();
      }
    }
    if (ws && ws->has_value() != proxy.has_value()) std::abort();
  }
  return 0;
}
