/*
 * Checks the shared building blocks against published values, round trips and inputs that must be
 * refused: hex, hashes, big integers, addresses, secp256k1 signatures and cancellable contexts.
 * Most tests are pure calls without common state, and the conversions report bad input through an
 * empty or failed result. The context tests are the exception, since there the order of creating a
 * context, attaching a hook and cancelling decides the outcome. The last of them brings in a
 * second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "chain/eth/address.h"
#include "chain/tron/address.h"
#include "common/bigint.h"
#include "common/context.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/result.h"
#include "common/secp256k1.h"
#include "keys.h"

namespace corvane {
namespace {

// An empty text is valid and gives no bytes, while an odd length, a 0x prefix or a space is
// refused. Upper case is read but comes back as lower case.
TEST(Hex, RoundTripAndErrors) {
  struct Case {
    std::string in;
    bool ok;
    std::string lower;
  } cases[] = {
      {"", true, ""},      {"00ff", true, "00ff"}, {"ABcd", true, "abcd"}, {"abc", false, ""},
      {"0x00", false, ""}, {"zz", false, ""},      {"0 ", false, ""},
  };
  for (const auto& c : cases) {
    auto r = hexDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hexEncode(*r), c.lower) << c.in;
    }
  }
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(hexEncode(keccak256("")),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hexEncode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A sign and leading zeros are accepted and normalised, so "+007" gives 7. A sign alone, spaces,
// separators, fractions, exponents and hex are refused.
TEST(Decimal, Syntax) {
  struct Case {
    std::string in;
    std::optional<std::string> value;
  } cases[] = {
      {"1", "1"},
      {"+007", "7"},
      {"-5", "-5"},
      {"0", "0"},
      {"123456789012345678901234567890123456789012345678901234567890",
       "123456789012345678901234567890123456789012345678901234567890"},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parseDecimal(c.in);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.in;
    if (v) {
      EXPECT_EQ(v->str(), *c.value) << c.in;
    }
  }
}

TEST(Decimal, LongTextsAcrossChunkAndSplitBoundaries) {
  // Texts of every length around the 18-digit chunks and the halving of long texts read
  // back to themselves; all nines and a one with zeros check the value itself.
  for (std::size_t n : {17u, 18u, 19u, 36u, 37u, 999u, 1000u, 1001u, 2001u, 4097u, 100003u}) {
    std::string mixed;
    // The formula gives digits from 1 to 9 and no zero, so there is no leading zero to drop and
    // the printed value must equal the text.
    for (std::size_t i = 0; i < n; ++i) mixed += static_cast<char>('1' + (i * 7 + i / 3) % 9);
    auto v = parseDecimal(mixed);
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_EQ(v->str(), mixed) << n;
    EXPECT_EQ(*parseDecimal("-" + mixed), -*v) << n;

    BigInt power = boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n));
    // n nines are 10^n - 1 and a one with n zeros is 10^n, so carries have to cross every chunk.
    // The expected values come from pow() and not from the parser.
    EXPECT_EQ(*parseDecimal(std::string(n, '9')), power - 1) << n;
    EXPECT_EQ(*parseDecimal("1" + std::string(n, '0')), power) << n;
    EXPECT_EQ(*parseDecimal(std::string(n, '0') + "5"), 5) << n;
    std::string bad = mixed;
    // Puts the bad character in the middle, where a parser that splits the text must still notice
    // it and fail as a whole.
    bad[n / 2] = 'x';
    EXPECT_FALSE(parseDecimal(bad).has_value()) << n;
  }
}

TEST(BigEndian, Widths) {
  EXPECT_EQ(hexEncode(*toBigEndian(BigInt(1), 4)), "00000001");
  // 65536 is 0x010000 and needs three bytes, so a width of two is refused rather than cut to zero.
  // Negative numbers have no form here at any width.
  EXPECT_FALSE(toBigEndian(BigInt(256 * 256), 2).has_value());
  EXPECT_FALSE(toBigEndian(BigInt(-1), 32).has_value());
  EXPECT_EQ(fromBigEndian(*hexDecode("0100")), 256);
}

TEST(BigEndian, MaxUint256IsThirtyTwoBytesOfOnes) {
  EXPECT_EQ(hexEncode(*toBigEndian(maxUint256(), 32)), std::string(64, 'f'));
  EXPECT_FALSE(toBigEndian(maxUint256() + 1, 32).has_value());
  EXPECT_EQ(parseDecimal(
                "115792089237316195423570985008687907853269984665640564039457584007913129639935"),
            maxUint256());
}

TEST(Eip55, ChecksumText) {
  auto a = eth::lenientAddress("dac17f958d2ee523a2206206994597c13d831ec7");
  EXPECT_EQ(eth::checksumText(a), "0xdAC17F958D2ee523a2206206994597C13D831ec7");
}

TEST(Base58Check, TronAddress) {
  auto raw = tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->size(), 21u);
  EXPECT_EQ((*raw)[0], 0x41);
  EXPECT_EQ(tron::addressText(*raw), "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
  // Three different failures: a changed last character breaks the checksum, a single T is too
  // short, and 0 is not in the Base58 alphabet.
  EXPECT_FALSE(tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u").has_value());
  EXPECT_FALSE(tron::decodeAddress("T").has_value());
  EXPECT_FALSE(tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj60").has_value());
}

TEST(Secp256k1, SignRecoverRoundTrip) {
  keys::PrivateKey key{};
  // The key is big-endian, so setting the last of its 32 bytes gives the number 1.
  key[31] = 1;
  auto pub = keys::publicKeyOf(key);
  ASSERT_TRUE(pub.has_value());
  // The address of private key 1 is well known.
  EXPECT_EQ(hexEncode(secp::addressOf(*pub)), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  Hash32 digest = keccak256("message");
  auto sig = keys::sign(digest, key);
  ASSERT_TRUE(sig.has_value());
  // Recovery needs just the digest and the signature; getting the same public key back shows that
  // the signature carries the right recovery value.
  auto back = secp::recover(digest, *sig);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *pub);
}

TEST(Context, TimeoutAndCancel) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.done());
  // A timeout of zero has passed as soon as the context exists, so the test does not have to
  // sleep.
  auto child = Context::withTimeout(bg, std::chrono::milliseconds(0));
  EXPECT_TRUE(child.expired());
  EXPECT_EQ(child.doneText(), "context deadline exceeded");
  auto longer = Context::withTimeout(bg, std::chrono::hours(1));
  // Cancelling the parent after the child was made still reaches the child. Its own deadline is an
  // hour off, so the text must name the cancellation.
  bg.cancel();
  EXPECT_TRUE(longer.cancelled());
  EXPECT_EQ(longer.doneText(), "context canceled");
}

// Which cancel() reaches a hook, and how often it runs: once, whoever cancels and
// whenever, and never after the hook is gone.
TEST(Context, CancelHookRunsOnceForItsContextAndItsAncestors) {
  enum class Who { Self, Parent, Grandparent, Sibling, Child };
  struct Case {
    const char* name;
    Who who;
    bool before;  // cancel() before the hook is made
    int runs;
  } const cases[] = {
      {"self", Who::Self, false, 1},
      {"self, before", Who::Self, true, 1},
      {"parent", Who::Parent, false, 1},
      {"parent, before", Who::Parent, true, 1},
      {"grandparent", Who::Grandparent, false, 1},
      {"sibling", Who::Sibling, false, 0},
      {"a child of it", Who::Child, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grandparent = Context::background();
    auto parent = Context::withTimeout(grandparent, std::chrono::hours(1));
    auto self = Context::withTimeout(parent, std::chrono::hours(1));
    auto sibling = Context::withTimeout(parent, std::chrono::hours(1));
    auto child = Context::withTimeout(self, std::chrono::hours(1));
    const Context* target = c.who == Who::Self          ? &self
                            : c.who == Who::Parent      ? &parent
                            : c.who == Who::Grandparent ? &grandparent
                            : c.who == Who::Sibling     ? &sibling
                                                        : &child;
    int runs = 0;
    // With `before` set, the context is already cancelled when the hook is made, and the hook must
    // still run once instead of waiting for a cancel() that has passed.
    if (c.before) target->cancel();
    {
      Context::CancelHook hook(self, [&runs] { ++runs; });
      if (!c.before) target->cancel();
      target->cancel();  // a second cancel() does not run it again
    }
    EXPECT_EQ(runs, c.runs);
  }
  // A hook that is gone is not run.
  auto ctx = Context::background();
  // Declared outside the inner block because the hook's lambda refers to it and it is read after
  // the hook is destroyed.
  int runs = 0;
  {
    Context::CancelHook hook(ctx, [&runs] { ++runs; });
  }
  ctx.cancel();
  EXPECT_EQ(runs, 0);
}

// A cancel() from another thread while the hook's owner comes and goes: every hook runs
// at most once, and the one registered before the cancel() runs.
TEST(Context, CancelHookAgainstAConcurrentCancel) {
  // Repeats the race so that cancel() can fall before, during or after the short life of the
  // second hook.
  for (int round = 0; round < 200; ++round) {
    auto ctx = Context::withTimeout(Context::background(), std::chrono::hours(1));
    std::atomic<int> early{0}, late{0};
    // Registered before the thread starts, so cancel() cannot miss it and its count must be
    // exactly 1. The second hook may be gone before cancel() gets to it, so 0 is allowed there.
    auto first = std::make_unique<Context::CancelHook>(ctx, [&early] { ++early; });
    std::thread canceller([&ctx] { ctx.cancel(); });
    {
      Context::CancelHook second(ctx, [&late] { ++late; });
    }
    // Joining comes before the reset: once cancel() has returned, the first hook has run.
    // Resetting it earlier could remove it before its turn and leave the count at 0.
    canceller.join();
    first.reset();
    EXPECT_EQ(early.load(), 1);
    EXPECT_LE(late.load(), 1);
  }
}

}  // namespace
}  // namespace corvane
