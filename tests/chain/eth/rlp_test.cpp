#include "chain/eth/rlp.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::eth {
namespace {

Bytes str(std::string_view s) { return toBytes(s); }
Bytes unhex(std::string_view h) { return *hexDecode(h); }

TEST(Rlp, ByteStrings) {
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";  // 56 bytes
  struct Case {
    Bytes in;
    std::string want;
  } const cases[] = {
      {{}, "80"},
      {str("dog"), "83646f67"},
      {{0x00}, "00"},
      {{0x7f}, "7f"},
      {{0x80}, "8180"},
      {{0xff}, "81ff"},
      {unhex("0102"), "820102"},
      {Bytes(55, 0xaa), "b7" + std::string(110, 'a')},
      {str(lorem), "b838" + hexEncode(lorem)},
      {Bytes(256, 0x01), "b90100" + hexEncode(Bytes(256, 0x01))},
      {Bytes(1024, 0x02), "b90400" + hexEncode(Bytes(1024, 0x02))},
      {Bytes(70000, 0x03), "ba011170" + hexEncode(Bytes(70000, 0x03))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(rlp::encodeBytes(c.in)), c.want) << "length " << c.in.size();
  }
}

TEST(Rlp, Integers) {
  struct Case {
    BigInt in;
    std::string want;
  } const cases[] = {
      {0, "80"},
      {1, "01"},
      {15, "0f"},
      {127, "7f"},
      {128, "8180"},
      {255, "81ff"},
      {256, "820100"},
      {1024, "820400"},
      {0xffffff, "83ffffff"},
      {BigInt("18446744073709551615"), "88ffffffffffffffff"},
      {BigInt("18446744073709551616"), "89010000000000000000"},
      {(BigInt(1) << 255), "a08" + std::string(63, '0')},
      {(BigInt(1) << 256) - 1, "a0" + std::string(64, 'f')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(rlp::encodeUint(c.in)), c.want) << c.in;
  }
}

TEST(Rlp, Uint64MatchesBigInt) {
  const std::uint64_t values[] = {
      0, 1, 0x7f, 0x80, 0x100, 0x5208, 0xffffffff, 0x100000000ULL, 0xffffffffffffffffULL};
  for (std::uint64_t v : values) {
    EXPECT_EQ(rlp::encodeUint(v), rlp::encodeUint(BigInt(v))) << v;
  }
}

TEST(Rlp, Lists) {
  auto list = [](std::initializer_list<Bytes> items) {
    return rlp::encodeList(std::vector<Bytes>(items));
  };
  const Bytes empty = list({});
  const Bytes cat = rlp::encodeBytes(str("cat"));
  const Bytes dog = rlp::encodeBytes(str("dog"));
  const Bytes lorem =
      rlp::encodeBytes(str("Lorem ipsum dolor sit amet, consectetur adipisicing elit"));
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } const cases[] = {
      {"empty", empty, "c0"},
      {"cat dog", list({cat, dog}), "c88363617483646f67"},
      // The set-theoretical representation of three.
      {"nested", list({empty, list({empty}), list({empty, list({empty})})}), "c7c0c1c0c3c0c1c0"},
      {"long", list({lorem}), "f83a" + hexEncode(lorem)},
      {"mixed", list({rlp::encodeUint(BigInt(1024)), rlp::encodeBytes({}), list({cat})}),
       "c9820400"
       "80"
       "c4"
       "83636174"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(c.got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::eth
