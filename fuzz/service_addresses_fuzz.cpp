// The addresses an operator gives the service: --listen (and its configuration key) and
// SealwrightAddr. Reading them must never crash. A listen address that reads names its
// host and port as given; one with a literal host (or none) is also opened, on a port
// the system picks, so that nothing is looked up off the machine and no port another
// process may want is taken. A Sealwright address that is refused says so in the
// service's wording.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/listener.h"
#include "transfer/sealwright.h"

namespace {

bool literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto listen = server::readListenAddress(text);
  if (listen) {
    if (text.find(listen->host) == std::string::npos) std::abort();
    if (listen->port.size() > text.size()) std::abort();
    if (listen->host.empty() || literal(listen->host)) {
      const std::string host =
          listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host;
      auto opened = server::Listener::open(host + ":0");
      if (opened && (*opened)->port() <= 0) std::abort();
    }
  } else if (!listen.error().message().starts_with("listen tcp " + text + ": ")) {
    std::abort();
  }

  auto sealwright = transfer::newSealwrightClient(text);
  if (!sealwright &&
      !sealwright.error().message().starts_with("failed to parse sealwright address: ")) {
    std::abort();
  }
  return 0;
}
