// Configuration files and override values are outside input: decoding must never crash
// or throw, and a failed decoding must leave the record as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf/conf.h"
#include "conf/decode.h"

namespace {

bool same(const corvane::conf::Conf& a, const corvane::conf::Conf& b) {
  return a.Mysql.User == b.Mysql.User && a.Mysql.Password == b.Mysql.Password &&
         a.Mysql.Host == b.Mysql.Host && a.Mysql.DB == b.Mysql.DB &&
         a.SealwrightAddr == b.SealwrightAddr && a.EthRpcAddrs == b.EthRpcAddrs &&
         a.TronRpcAddrs == b.TronRpcAddrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::conf;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Conf base;
  base.Mysql = {"u", "p", "h:1", "d"};
  base.SealwrightAddr = "s:1";
  base.EthRpcAddrs = {"http://e:1"};
  base.TronRpcAddrs = {"t:1"};

  for (Format f : {Format::Yaml, Format::Json, Format::Toml, Format::Unknown}) {
    Conf c = base;
    if (!decodeConfig(c, text, f) && !same(c, base)) std::abort();
  }
  Conf c = base;
  if (!decodeYamlList(c.EthRpcAddrs, text) && c.EthRpcAddrs != base.EthRpcAddrs) std::abort();
  if (!decodeYamlMysql(c.Mysql, text) && c.Mysql.Host != base.Mysql.Host) std::abort();
  return 0;
}
