// The development signer's logic: seeds and BIP-32 keys, the keystore file, the five
// calls and their refusals, and signatures that recover to the sender on both chains.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "chain/eth/address.h"
#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"
#include "chain/eth/transaction.h"
#include "chain/tron/address.h"
#include "common/bigint.h"
#include "common/hash.h"
#include "common/secp256k1.h"
#include "hd.h"
#include "keystore.h"
#include "log/log.h"
#include "signer.h"
#include "tron/core.pb.h"

namespace corvane::devsigner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The fixture imports this phrase, and kEth0 and kEth1 are the addresses at index 0 and 1 of its
// Ethereum keys. The log test also searches for its last word, so a different phrase needs new
// addresses and a new search word.
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
// The mix of upper and lower case is the address checksum. Tests compare this text exactly, so its
// case must stay as it is.
constexpr const char* kEth0 = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr const char* kEth1 = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// The result is dereferenced without a check, so pass well-formed literals here. Text that might
// not decode should go through hexDecode and a has_value() check, as the TRON signing test does
// with the signer's answer.
Bytes unhex(std::string_view h) { return *hexDecode(h); }

// Owns a fresh directory for one test and removes it, with its contents, on destruction. The path
// is the handle to the directory, so one object should be its sole owner.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The pointer it returns refers to this local buffer, which is why the
    // path is copied into a string member.
    char tmpl[] = "/tmp/devsigner-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing. An exception leaving a destructor
    // would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Builds a path and creates nothing, so a test can start from a keystore file that does not
  // exist yet.
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the permission bits alone; the mask drops the file type that stat stores in the same
// field. If stat fails, the expectation is recorded and the zeroed struct makes the result 0,
// which also fails a comparison with 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// --- seeds and derivation ---------------------------------------------------------

TEST(Bip39, SeedOfAPhrase) {
  // The BIP-39 reference vector (passphrase "TREZOR") and the development phrase.
  struct Case {
    std::string phrase, passphrase, seedHex;
  };
  const std::vector<Case> cases = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "TREZOR",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c9"
       "2f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(mnemonicToSeed(c.phrase, c.passphrase)), c.seedHex);
  }
  // A BIP-39 seed is 64 bytes whatever the length of the phrase, because it is the output of a
  // key-stretching function and not an encoding of the words.
  EXPECT_EQ(mnemonicToSeed(kPhrase).size(), 64u);
  // The phrase is hashed as given, so one trailing space yields another seed. Trimming the input
  // inside mnemonicToSeed would break this expectation.
  EXPECT_NE(mnemonicToSeed(kPhrase), mnemonicToSeed(std::string(kPhrase) + " "));
}

TEST(Bip32, ReferenceVectorOne) {
  // Sixteen bytes is the shortest seed that masterKey takes; the next test checks that 15 are
  // refused.
  const Seed seed = unhex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    std::string path, key, chain;
  };
  // Each row goes one level deeper than the row before, so the first failing row shows which
  // derivation step is wrong. The fourth row marks hardened steps with h and its child row uses an
  // apostrophe, so both spellings have to give the same number.
  const std::vector<Case> cases = {
      {"m", "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
       "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508"},
      {"m/0'", "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea",
       "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141"},
      {"m/0'/1", "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368",
       "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"},
      {"m/0h/1/2h", "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca",
       "04466b9cc8e161e966409ca52986c584f07e9dc81f735db683c3ff6ec7b1503f"},
      {"m/0'/1/2'/2", "0f479245fb19a38a1954c5c7c0ebab2f9bdfd96a17563ef28a6a4b1a2a764ef4",
       "cfb71883f01676f587d023cc53a35bc7f88f724b1f8c2892ac1275ac822a3edd"},
      {"m/0'/1/2'/2/1000000000", "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8",
       "c783e67b921d2beb8f6b389cc646d7263b4145701dadd2161548a8b078e65e9e"},
  };
  for (const auto& c : cases) {
    auto k = derivePath(seed, c.path);
    // Stops the test before the result is dereferenced, and puts the path into the failure text.
    ASSERT_TRUE(k.has_value()) << c.path << ": " << k.error().message();
    EXPECT_EQ(hexEncode(k->key), c.key) << c.path;
    // The chain code feeds the derivation of the children. Checking it here catches an error at
    // its own level, not one level further down as a wrong key.
    EXPECT_EQ(hexEncode(k->chainCode), c.chain) << c.path;
  }
}

TEST(Bip32, PathsAndSeedsThatAreRefused) {
  const Seed seed = unhex("000102030405060708090a0b0c0d0e0f");
  // 2147483648 is 2^31, the first index that collides with the hardened bit, and 4294967296 is
  // 2^32, which would wrap to 0 in 32 bits. The forms "m/+1", "m/01" and "m/1 " are ones that a
  // lenient number parser could let through.
  for (const std::string bad : {"", "M/0", "m/", "m//0", "m/-1", "m/x", "m/0''", "m/2147483648",
                                "m/4294967296", "m/01", "m/0/", "0/1", "m/1 ", "m/+1"}) {
    EXPECT_FALSE(derivePath(seed, bad).has_value()) << "[" << bad << "]";
  }
  // Mixes hardened steps with the largest ordinary index, 2147483647. A step written 0' becomes
  // the bare kHardened bit, since its number adds no other bits.
  auto ok = parsePath("m/44'/60'/0'/0/2147483647");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(
      *ok, (std::vector<std::uint32_t>{44 | kHardened, 60 | kHardened, kHardened, 0, 2147483647u}));
  // A seed has to be 16 to 64 bytes long. These lengths sit just outside both ends, and the last
  // one sits on the lower bound.
  EXPECT_FALSE(masterKey(Seed(15, 1)).has_value());
  EXPECT_FALSE(masterKey(Seed(65, 1)).has_value());
  EXPECT_TRUE(masterKey(Seed(16, 1)).has_value());
}

TEST(NetworkKeys, TheDevelopmentPhraseGivesTheWellKnownAccounts) {
  // No passphrase is given, so the default applies; the known addresses below come out only with
  // that same default.
  const Seed seed = mnemonicToSeed(kPhrase);
  struct Case {
    std::string network;
    std::int64_t index;
    std::string address;
  };
  const std::vector<Case> cases = {{"eth", 0, kEth0}, {"eth", 1, kEth1}};
  for (const auto& c : cases) {
    auto k = networkKey(seed, c.network, c.index);
    ASSERT_TRUE(k.has_value()) << k.error().message();
    // The address is computed from the key and the network name alone. That is why the TRON key
    // can be passed with "eth" further down to get its 20 bytes in Ethereum form.
    auto a = networkAddress(c.network, *k);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, c.address);
  }
  // anvil's first key.
  EXPECT_EQ(hexEncode(*networkKey(seed, "eth", 0)),
            "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
  // TRON uses its own coin type, so its key 0 differs from Ethereum's; its address is
  // the same 20 bytes as the Ethereum address of that key, behind 0x41.
  auto tronKey = *networkKey(seed, "tron", 0);
  // If both networks shared a derivation path, the same index would give one private key on both
  // chains.
  EXPECT_NE(tronKey, *networkKey(seed, "eth", 0));
  auto tronAddr = *networkAddress("tron", tronKey);
  auto ethOfTronKey = *eth::parseAddress(*networkAddress("eth", tronKey));
  // Decoding removes the Base58 layer and its checksum, leaving the prefix byte and the 20 address
  // bytes, 21 in all.
  auto decoded = *tron::decodeAddress(tronAddr);
  ASSERT_EQ(decoded.size(), 21u);
  EXPECT_EQ(decoded[0], 0x41);
  EXPECT_TRUE(std::equal(ethOfTronKey.begin(), ethOfTronKey.end(), decoded.begin() + 1));
  // The leading T follows from the 0x41 prefix once the bytes are written in Base58Check.
  EXPECT_EQ(tronAddr[0], 'T');

  // These are the values just outside the range 0 to 2147483647. The index is a signed 64-bit
  // number, so both reach networkKey intact and must be refused there, not cut down to 32 bits.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{2147483648}}) {
    EXPECT_FALSE(networkKey(seed, "eth", bad).has_value());
  }
  EXPECT_FALSE(networkKey(seed, "btc", 0).has_value());
}

TEST(NormalizeAddress, FormsTakenAndRefused) {
  struct Case {
    std::string network, in;
    // An empty value means that the input must be refused; otherwise this is the exact normalized
    // text expected.
    std::optional<std::string> out;
  };
  const std::string lower = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
  // Ethereum text in a single case carries no checksum, so it is taken and returned in checksummed
  // case. Mixed case must match the checksum exactly. A TRON address has its checksum inside the
  // text, so changing the last letter is enough to have it refused.
  const std::vector<Case> cases = {
      {"eth", kEth0, kEth0},
      {"eth", lower, kEth0},
      {"eth", "0XF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266", kEth0},
      {"eth", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92267", std::nullopt},  // checksum of ...66
      {"eth", "0xF39Fd6e51aad88F6F4ce6aB8827279cffFb92266", std::nullopt},  // bad checksum
      {"eth", "f39fd6e51aad88f6f4ce6ab8827279cfffb92266", std::nullopt},
      {"eth", "0xf39fd6e51aad88f6f4ce6ab8827279cfffb9226", std::nullopt},
      {"eth", "", std::nullopt},
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"},
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u", std::nullopt},
      {"tron", kEth0, std::nullopt},
      {"btc", kEth0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalizeAddress(c.network, c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r.has_value()) << c.network << " " << c.in;
    }
  }
}

// --- keystore file --------------------------------------------------------------------

TEST(Keystore, RoundTripAndFileMode) {
  TempDir dir;
  const std::string path = dir.file("ks.json");
  // A missing file loads as an empty keystore and is not an error. This lets Signer::open start on
  // a new path, as the fixture does. Loading must not create the file either.
  auto empty = loadKeystore(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->mnemonics.empty());
  EXPECT_FALSE(fs::exists(path));

  KeystoreData d;
  // The record holds the derived seed and not the phrase. The key record on the next line refers
  // to it by name, and parsing refuses a key whose mnemonic is absent.
  d.mnemonics.push_back({"dev", "imported", mnemonicToSeed(kPhrase)});
  d.keys.push_back({"dev", "eth", 0, kEth0});
  ASSERT_TRUE(saveKeystore(path, d).has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  auto back = loadKeystore(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compares the whole structure, so a field that is added to KeystoreData but not written to the
  // file shows up here, provided that the comparison covers it and the test sets it.
  EXPECT_EQ(*back, d);

  // An existing file with a looser mode is replaced by a 0600 one; no temp file stays.
  ::chmod(path.c_str(), 0644);
  // Records the inode number before the second save. A rename puts a different file under the same
  // name, while writing in place would keep the number.
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(saveKeystore(path, d).has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The replacement file is created while the old one still exists, so the two cannot share an
  // inode number and the comparison is dependable.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not through a rename";
  std::vector<std::string> names;
  // Lists the whole directory, so a leftover temporary file is noticed whatever its name.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ks.json"});
}

TEST(Keystore, ALooseModeIsTightenedOnLoad) {
  TempDir dir;
  const std::string path = dir.file("ks.json");
  ASSERT_TRUE(saveKeystore(path, KeystoreData{}).has_value());
  ::chmod(path.c_str(), 0664);
  // Loading alone has to correct the mode; no save follows that could do it instead.
  ASSERT_TRUE(loadKeystore(path).has_value());
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Keystore, UnwritableFolderFailsCleanly) {
  auto st = saveKeystore("/nonexistent-dir/ks.json", KeystoreData{});
  ASSERT_FALSE(st.has_value());
  // The failure must come back as an error value whose text says what could not be written, not as
  // an exception.
  EXPECT_THAT(st.error().message(), HasSubstr("keystore"));
}

TEST(Keystore, MalformedFilesAreRefused) {
  // 64 hex digits make 32 bytes, a length that suits a BIP-32 seed. Rows that use it are meant to
  // fail for another defect, such as an empty name or a repeated one.
  const std::string seed(64, 'a');
  // One bad record refuses the whole file. The rows go from broken JSON through a wrong version
  // and wrong value types to bad records: a name used twice, a key without its mnemonic, an
  // unknown network, and an index that is negative, 2^31 or fractional.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{",
      R"({"version":2})",
      R"({"version":"1"})",
      R"({"version":1,"mnemonics":{}})",
      R"({"version":1,"mnemonics":[1]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x"}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":"zz"}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":"00"}]})",
      R"({"version":1,"mnemonics":[{"name":"","origin":"x","seed":")" + seed + R"("}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":")" + seed +
          R"("},{"name":"a","origin":"x","seed":")" + seed + R"("}]})",
      R"({"version":1,"keys":[{"name":"a","network":"eth","index":0,"address":"x"}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":")" + seed +
          R"("}],"keys":[{"name":"a","network":"btc","index":0,"address":"x"}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":")" + seed +
          R"("}],"keys":[{"name":"a","network":"eth","index":-1,"address":"x"}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":")" + seed +
          R"("}],"keys":[{"name":"a","network":"eth","index":2147483648,"address":"x"}]})",
      R"({"version":1,"mnemonics":[{"name":"a","origin":"x","seed":")" + seed +
          R"("}],"keys":[{"name":"a","network":"eth","index":1.5,"address":"x"}]})",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(parseKeystore(text).has_value()) << text;
  }
  // Both lists may be left out. This is the counterpart to the rows above: a bare version 1
  // document is accepted, so the rows with version 2 and "1" fail because of that value.
  EXPECT_TRUE(parseKeystore(R"({"version":1})").has_value());
}

TEST(Keystore, AKeyThatDoesNotDeriveItsAddressStopsTheSigner) {
  TempDir dir;
  KeystoreData d;
  d.mnemonics.push_back({"dev", "imported", mnemonicToSeed(kPhrase)});
  d.keys.push_back({"dev", "eth", 0, kEth1});  // index 1's address under index 0
  ASSERT_TRUE(saveKeystore(dir.file("ks.json"), d).has_value());
  // Saving accepts the mismatched pair, and opening is where it is caught: the key at index 0 is
  // derived from the seed and its address compared with the recorded one.
  auto s = Signer::open(dir.file("ks.json"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("not the recorded"));
}

// --- the calls ----------------------------------------------------------------------

class SignerTest : public ::testing::Test {
 protected:
  // Runs before each test with a new directory, so tests do not see each other's keys. The import
  // count of 2 makes index 0 and 1 on both networks, four keys in total; the concurrency test
  // counts on that number.
  void SetUp() override {
    path_ = dir_.file("keystore.json");
    auto s = Signer::open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    signer_ = std::move(*s);
    ASSERT_TRUE(signer_->importMnemonic("dev", kPhrase, 2).has_value());
  }

  ::service::KeyResponse getIndex(const std::string& network, const std::string& address) {
    ::service::GetIndexRequest r;
    // The calls go straight to the Signer object without a server in between. A refusal therefore
    // appears as a code in the response, not as a transport error.
    r.set_network(network);
    r.set_address(address);
    return signer_->GetIndex(r);
  }
  ::service::SignResponse sign(const std::string& network, const std::string& sender,
                               const std::string& tx) {
    ::service::SignRequest r;
    // Values are passed through unchecked, so that tests can send malformed networks, senders and
    // transactions.
    r.set_network(network);
    r.set_sender(sender);
    r.set_tx(tx);
    return signer_->Sign(r);
  }
  // Asks the signer for the address of a key that it already holds, so the index must be 0 or 1
  // unless a test has made more. It uses EXPECT because the ASSERT macros cannot be used in a
  // function that returns a value.
  std::string tronAddress(std::int64_t index) {
    ::service::GetAddressRequest r;
    r.set_name("dev");
    r.set_network("tron");
    r.set_index(index);
    auto resp = signer_->GetAddress(r);
    EXPECT_EQ(resp.code(), "200");
    return resp.address();
  }

  // Members are destroyed in reverse order, so the signer goes before the directory that holds its
  // file. Keep this declared ahead of signer_.
  TempDir dir_;
  // Kept so that tests can reopen or read the same file after the signer has written it.
  std::string path_;
  std::unique_ptr<Signer> signer_;
};

// A plain transfer of 1 ether with the signature fields left unset. The signing test compares the
// signed result with this value after zeroing its signature, so the two differ in nothing else.
eth::EthTx sampleEthTx() {
  eth::EthTx tx;
  tx.chainId = 1;
  tx.nonce = 7;
  tx.maxPriorityFeePerGas = BigInt(2000000000);
  tx.maxFeePerGas = BigInt(22000000000ull);
  tx.gas = 21000;
  tx.to = *eth::parseAddress(kEth1);
  tx.value = BigInt(1000000000000000000ull);
  return tx;
}

// Builds an unsigned transfer with one contract. The owner is the 21-byte form with its prefix,
// and it must be the address that is later named as sender, or the signer answers 422.
protocol::Transaction sampleTronTx(const Bytes& owner21, std::int64_t amount = 1000000) {
  protocol::TransferContract tc;
  tc.set_owner_address(toString(owner21));
  Bytes to = *tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
  tc.set_to_address(toString(to));
  tc.set_amount(amount);
  protocol::Transaction tx;
  auto* raw = tx.mutable_raw_data();
  // These fields take raw bytes, not hex text. The explicit length keeps the size right even if a
  // sample value were changed to contain a zero byte.
  raw->set_ref_block_bytes(std::string("\x12\x34", 2));
  raw->set_ref_block_hash(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // Times are in milliseconds, so the transaction expires 60000 ms, or one minute, after its
  // timestamp. They are fixed values, which keeps the bytes the same on every run.
  raw->set_expiration(1766280000000);
  raw->set_timestamp(1766279940000);
  auto* c = raw->add_contract();
  // The type, the type URL and the packed value describe the same message and have to change
  // together, as the contract call in the TRON signing test does.
  c->set_type(protocol::Transaction::Contract::TransferContract);
  c->mutable_parameter()->set_type_url("type.googleapis.com/protocol.TransferContract");
  c->mutable_parameter()->set_value(tc.SerializeAsString());
  return tx;
}

TEST_F(SignerTest, GetIndexAnswersExactlyForHeldKeys) {
  auto r = getIndex("eth", kEth0);
  EXPECT_EQ(r.code(), "200");
  EXPECT_EQ(r.name(), "dev");
  EXPECT_EQ(r.index(), 0);
  EXPECT_EQ(r.network(), "eth");
  EXPECT_EQ(r.address(), kEth0);

  // The lookup works on the normalized address: lower-case text finds the key, and the answer
  // carries the checksummed form.
  auto one = getIndex("eth", "0x70997970c51812dc3a010c7d01b50e0d17dc79c8");
  EXPECT_EQ(one.code(), "200");
  EXPECT_EQ(one.index(), 1);
  EXPECT_EQ(one.address(), kEth1);

  auto tron1 = getIndex("tron", tronAddress(1));
  EXPECT_EQ(tron1.code(), "200");
  EXPECT_EQ(tron1.index(), 1);

  struct Case {
    std::string network, address, code;
  };
  // Code 400 means that the network or the address text is not valid, while 404 means a
  // well-formed address whose key is not held. The address at index 2 belongs to the imported
  // phrase but is still refused, because the lookup covers keys that were created and not ones
  // that could be derived.
  const std::vector<Case> refused = {
      {"tron", kEth0, "400"},                                        // eth text on tron
      {"eth", "0x0000000000000000000000000000000000000001", "404"},  // not held
      {"eth", "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC", "404"},  // index 2: not made
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", "404"},         // not held
      {"ETH", kEth0, "400"},                                         // case matters
      {"btc", kEth0, "400"},
      {"", kEth0, "400"},
      {"eth", "0xF39Fd6e51aad88F6F4ce6aB8827279cffFb92266", "400"},  // bad checksum
      {"eth", "", "400"},
  };
  for (const auto& c : refused) {
    auto resp = getIndex(c.network, c.address);
    EXPECT_EQ(resp.code(), c.code) << c.network << " " << c.address << ": " << resp.msg();
    EXPECT_FALSE(resp.msg().empty());
  }
  // The Ethereum key 0's address is not a TRON key of this signer.
  Bytes eth0(21, 0x41);
  auto e = *eth::parseAddress(kEth0);
  // Copies the 20 bytes behind the first one, which keeps its 0x41 fill. The result is a valid
  // TRON address, hence 404 and not 400.
  std::copy(e.begin(), e.end(), eth0.begin() + 1);
  EXPECT_EQ(getIndex("tron", tron::addressText(eth0)).code(), "404");
}

TEST_F(SignerTest, KeysSurviveARestart) {
  // The first signer is gone before the file is opened again, so whatever the second one knows
  // came from the file.
  signer_.reset();
  EXPECT_EQ(modeOf(path_), 0600u);
  auto again = Signer::open(path_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  signer_ = std::move(*again);
  EXPECT_EQ(getIndex("eth", kEth1).code(), "200");
  // Importing the same phrase again only adds keys; another phrase under the name fails.
  EXPECT_TRUE(signer_->importMnemonic("dev", kPhrase, 3).has_value());
  // The count is a total, not an increment: 3 covers index 0 to 2 and adds just the last one. This
  // address was answered with 404 while the count was 2.
  EXPECT_EQ(getIndex("eth", "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC").code(), "200");
  auto other = signer_->importMnemonic("dev", "abandon abandon about", 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error().message(), HasSubstr("different mnemonic"));
  EXPECT_FALSE(signer_->importMnemonic("", kPhrase, 1).has_value());
}

TEST_F(SignerTest, CreateMnemonicCreateKeyAndGetAddress) {
  ::service::CreateMnemonicRequest cm;
  cm.set_name("fresh");
  auto created = signer_->CreateMnemonic(cm);
  ASSERT_EQ(created.code(), "200") << created.msg();
  EXPECT_EQ(signer_->CreateMnemonic(cm).code(), "409");  // the name is taken
  cm.set_name("");
  EXPECT_EQ(signer_->CreateMnemonic(cm).code(), "400");
  // The name is new and not empty, so the 400 below can come only from the type. The earlier
  // requests left the type unset and were accepted.
  cm.set_name("typed");
  cm.set_mnemonictype(5);
  EXPECT_EQ(signer_->CreateMnemonic(cm).code(), "400");

  ::service::CreateMnemonicRequest cm2;
  cm2.set_name("fresh2");
  ASSERT_EQ(signer_->CreateMnemonic(cm2).code(), "200");

  ::service::CreateKeyRequest ck;
  ck.set_name("fresh");
  ck.set_network("eth");
  ck.set_index(3);
  auto key = signer_->CreateKey(ck);
  ASSERT_EQ(key.code(), "200") << key.msg();
  EXPECT_EQ(key.name(), "fresh");
  EXPECT_EQ(key.index(), 3);
  ASSERT_TRUE(eth::parseAddress(key.address()).has_value());
  // Parsing the address and writing it again gives the same text, which shows that CreateKey
  // answers in checksummed form.
  EXPECT_EQ(eth::checksumText(*eth::parseAddress(key.address())), key.address());
  // Two random seeds give different keys.
  ck.set_name("fresh2");
  // The request still carries "eth" and index 3. Only the name differs, so a different address has
  // to come from a different seed.
  auto key2 = signer_->CreateKey(ck);
  ASSERT_EQ(key2.code(), "200");
  EXPECT_NE(key2.address(), key.address());

  auto idx = getIndex("eth", key.address());
  EXPECT_EQ(idx.code(), "200");
  EXPECT_EQ(idx.name(), "fresh");
  EXPECT_EQ(idx.index(), 3);

  ::service::GetAddressRequest ga;
  ga.set_name("fresh");
  ga.set_network("eth");
  ga.set_index(3);
  auto addr = signer_->GetAddress(ga);
  EXPECT_EQ(addr.code(), "200");
  EXPECT_EQ(addr.address(), key.address());
  ga.set_index(4);
  // GetAddress reads and does not create: index 4 could be derived from this seed but stays
  // unknown until CreateKey is called for it.
  EXPECT_EQ(signer_->GetAddress(ga).code(), "404");  // not created
  ga.set_name("nobody");
  EXPECT_EQ(signer_->GetAddress(ga).code(), "404");
  ga.set_name("fresh");
  ga.set_network("btc");
  EXPECT_EQ(signer_->GetAddress(ga).code(), "400");

  struct Case {
    std::string name, network;
    std::int64_t index;
    std::string code;
  };
  // A name that does not exist gives 404, while a bad network or index under an existing name
  // gives 400.
  for (const Case& c : std::vector<Case>{{"nobody", "eth", 0, "404"},
                                         {"fresh", "btc", 0, "400"},
                                         {"fresh", "eth", -1, "400"},
                                         {"fresh", "tron", 2147483648, "400"}}) {
    ::service::CreateKeyRequest r;
    r.set_name(c.name);
    r.set_network(c.network);
    r.set_index(c.index);
    EXPECT_EQ(signer_->CreateKey(r).code(), c.code) << c.name << c.network << c.index;
  }

  // The random seed is kept: a restarted signer still holds the key.
  signer_.reset();
  // The seed was random and has no phrase in this test to import again, so the lookup below
  // succeeds only if CreateMnemonic and CreateKey both saved their work.
  signer_ = std::move(*Signer::open(path_));
  EXPECT_EQ(getIndex("eth", key.address()).code(), "200");
}

TEST_F(SignerTest, EthSignatureRecoversToTheSender) {
  const eth::EthTx unsignedTx = sampleEthTx();
  auto text = eth::marshalJEthTx(unsignedTx);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Signs with both keys, so a signer that used one fixed key for any sender would fail on the
  // second pass.
  for (const std::string& sender : {std::string(kEth0), std::string(kEth1)}) {
    auto resp = sign("eth", sender, *text);
    ASSERT_EQ(resp.code(), "200") << resp.msg();
    EXPECT_EQ(resp.sender(), sender);
    EXPECT_EQ(resp.network(), "eth");
    auto signedTx = eth::unmarshalJEthTx(resp.signedtx());
    ASSERT_TRUE(signedTx.has_value()) << signedTx.error().message();

    // Only the signature changed, and it is the sender's.
    eth::EthTx stripped = *signedTx;
    // With the signature zeroed, one comparison covers the remaining fields, including any that
    // the test does not name.
    stripped.v = stripped.r = stripped.s = 0;
    EXPECT_EQ(stripped, unsignedTx);
    // This transaction type carries the bare recovery bit, 0 or 1, unlike the 27 or 28 of the TRON
    // signature in the next test.
    ASSERT_TRUE(signedTx->v == 0 || signedTx->v == 1);
    secp::Signature sig;
    // The width of 32 pads with leading zeros. About one r or s in 256 needs fewer bytes, and
    // without the padding it would be copied to the wrong position.
    auto r = toBigEndian(signedTx->r, 32);
    auto s = toBigEndian(signedTx->s, 32);
    ASSERT_TRUE(r && s);
    std::copy(r->begin(), r->end(), sig.r.begin());
    std::copy(s->begin(), s->end(), sig.s.begin());
    sig.recid = static_cast<int>(signedTx->v);
    // The signing hash leaves out v, r and s, so hashing the signed transaction gives the same
    // digest that the signer signed. Recovery then yields a public key, and its address must be
    // the sender's.
    auto pub = secp::recover(eth::signingHash(*signedTx), sig);
    ASSERT_TRUE(pub.has_value());
    auto a = secp::addressOf(*pub);
    eth::Address addr;
    std::copy(a.begin(), a.end(), addr.begin());
    EXPECT_EQ(eth::checksumText(addr), sender);
    // Low s.
    BigInt halfN("0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    // For any valid s, the curve order minus s is valid too. The bound is half the order, and
    // Ethereum accepts the lower of the two values only.
    EXPECT_LE(signedTx->s, halfN);
    EXPECT_TRUE(eth::checkSignedEthTx(unsignedTx, *signedTx, addr).has_value());

    // The JSON carries v = yParity and the signed transaction's own hash.
    auto json = nlohmann::json::parse(toString(*hexDecode(resp.signedtx())));
    EXPECT_EQ(json["v"], json["yParity"]);
    EXPECT_EQ(json["hash"], eth::ethTxHashText(*signedTx));
    // The transaction hash covers the signature, so it has to change on signing; a hash copied
    // over from the request would be wrong.
    EXPECT_NE(json["hash"], nlohmann::json::parse(toString(*hexDecode(*text)))["hash"]);
  }
}

TEST_F(SignerTest, TronSignatureRecoversToTheSenderAndKeepsRawData) {
  const std::string sender = tronAddress(0);
  const Bytes owner = *tron::decodeAddress(sender);
  protocol::Transaction tx = sampleTronTx(owner);
  // Taken before signing, as the reference for what must come back. The signature covers the hash
  // of exactly these bytes, so even an equivalent re-encoding would invalidate it.
  const std::string rawBytes = tx.raw_data().SerializeAsString();
  auto resp = sign("tron", sender, hexEncode(tx.SerializeAsString()));
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  EXPECT_EQ(resp.sender(), sender);

  auto wire = hexDecode(resp.signedtx());
  ASSERT_TRUE(wire.has_value());
  auto raw = rawDataBytes(toString(*wire));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, rawBytes);  // raw_data byte for byte
  protocol::Transaction signedTx;
  ASSERT_TRUE(signedTx.ParseFromString(toString(*wire)));
  ASSERT_EQ(signedTx.signature_size(), 1);
  const std::string& s65 = signedTx.signature(0);
  ASSERT_EQ(s65.size(), 65u);
  // The cast matters where char is signed and a byte of 0x80 or more would turn negative.
  const int v = static_cast<unsigned char>(s65[64]);
  ASSERT_TRUE(v == 27 || v == 28) << v;

  secp::Signature sig;
  // The 65 bytes are r, then s, then the recovery byte. Subtracting 27 from that byte gives the 0
  // or 1 that recover expects.
  std::memcpy(sig.r.data(), s65.data(), 32);
  std::memcpy(sig.s.data(), s65.data() + 32, 32);
  sig.recid = v - 27;
  // TRON signs the SHA-256 of raw_data, whereas Ethereum's signing hash is a Keccak one.
  auto pub = secp::recover(sha256(rawBytes), sig);
  ASSERT_TRUE(pub.has_value());
  auto a = secp::addressOf(*pub);
  // The braces make a single byte of value 0x41. Parentheses would ask for 65 zero bytes instead.
  Bytes addr21{0x41};
  addr21.insert(addr21.end(), a.begin(), a.end());
  EXPECT_EQ(tron::addressText(addr21), sender);

  // A TRC-20 call from the sender signs too.
  protocol::TriggerSmartContract trig;
  trig.set_owner_address(toString(owner));
  trig.set_contract_address(toString(*tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t")));
  trig.set_data(std::string("\xa9\x05\x9c\xbb", 4));
  protocol::Transaction t2 = sampleTronTx(owner);
  // Turns the sample transfer into a contract call by replacing the type, type URL and value of
  // its one contract. The owner now sits inside a different message, so the signer has to find it
  // there as well.
  auto* c = t2.mutable_raw_data()->mutable_contract(0);
  c->set_type(protocol::Transaction::Contract::TriggerSmartContract);
  c->mutable_parameter()->set_type_url("type.googleapis.com/protocol.TriggerSmartContract");
  c->mutable_parameter()->set_value(trig.SerializeAsString());
  t2.mutable_raw_data()->set_fee_limit(100000000);
  EXPECT_EQ(sign("tron", sender, hexEncode(t2.SerializeAsString())).code(), "200");
}

TEST_F(SignerTest, RefusalsCarryTheirOwnCodes) {
  const std::string tronSender = tronAddress(0);
  const Bytes owner = *tron::decodeAddress(tronSender);
  const std::string ethTx = *eth::marshalJEthTx(sampleEthTx());
  const std::string tronTx = hexEncode(sampleTronTx(owner).SerializeAsString());
  // Sign expects hex text. Encoding the JSON here gets a row past the hex check, so that it tests
  // the JSON and field checks behind it.
  auto jsonHex = [](const std::string& json) { return hexEncode(json); };

  // raw_data twice: protobuf would merge the two, a node would hash the merge.
  std::string twice = sampleTronTx(owner).SerializeAsString();
  twice += twice;
  // raw_data with its fields out of order: valid protobuf, but a node re-encodes it.
  protocol::Transaction::raw r1;
  r1.set_expiration(1);
  protocol::Transaction::raw r2;
  r2.set_ref_block_bytes("ab");
  std::string unordered = r1.SerializeAsString() + r2.SerializeAsString();
  // Builds the outer message by hand: 0x0a is the tag for field 1 with a length-prefixed value,
  // followed by the length. The inner bytes are 2 for the expiration and 4 for the block bytes, so
  // the length is 6. A single length byte is enough up to 127.
  std::string outOfOrder = std::string("\x0a") + static_cast<char>(unordered.size()) + unordered;
  // Another owner's transfer.
  const std::string foreign = hexEncode(
      sampleTronTx(*tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t")).SerializeAsString());

  struct Case {
    std::string what, network, sender, tx, code;
  };
  // The rows keep the other inputs usable, so the code can be traced to the defect named. Code 400
  // covers input that cannot be read, including a quantity with a leading zero such as "0x01".
  // Code 404 is a sender without a key, and 422 is a readable transaction whose owner is not the
  // sender.
  const std::vector<Case> cases = {
      {"unknown eth sender", "eth", "0x0000000000000000000000000000000000000001", ethTx, "404"},
      {"unknown tron sender", "tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", tronTx, "404"},
      {"malformed sender", "eth", "0x12", ethTx, "400"},
      {"network btc", "btc", kEth0, ethTx, "400"},
      {"network Eth", "Eth", kEth0, ethTx, "400"},
      {"empty network", "", kEth0, ethTx, "400"},
      {"eth tx not hex", "eth", kEth0, "zz", "400"},
      {"eth tx with 0x", "eth", kEth0, "0x" + ethTx, "400"},
      {"eth tx odd length", "eth", kEth0, ethTx.substr(1), "400"},
      {"eth tx empty", "eth", kEth0, "", "400"},
      {"eth tx not JSON", "eth", kEth0, jsonHex("not json"), "400"},
      {"eth tx a list", "eth", kEth0, jsonHex("[1,2]"), "400"},
      {"eth tx legacy type", "eth", kEth0, jsonHex(R"({"type":"0x0"})"), "400"},
      {"eth tx without type", "eth", kEth0, jsonHex(R"({"nonce":"0x1"})"), "400"},
      {"eth tx missing fields", "eth", kEth0, jsonHex(R"({"type":"0x2","chainId":"0x1"})"), "400"},
      {"eth tx bad quantity", "eth", kEth0,
       jsonHex(R"({"type":"0x2","chainId":"0x01","nonce":"0x0","gas":"0x0",)"
               R"("maxPriorityFeePerGas":"0x0","maxFeePerGas":"0x0","value":"0x0",)"
               R"("input":"0x","v":"0x0","r":"0x0","s":"0x0"})"),
       "400"},
      {"tron tx not hex", "tron", tronSender, "xyz0", "400"},
      {"tron tx garbage", "tron", tronSender, "ffffffff", "400"},
      {"tron tx empty", "tron", tronSender, "", "400"},
      {"tron tx raw_data twice", "tron", tronSender, hexEncode(twice), "400"},
      {"tron tx non-canonical raw_data", "tron", tronSender, hexEncode(outOfOrder), "400"},
      {"tron tx of another owner", "tron", tronSender, foreign, "422"},
      {"eth tx on tron", "tron", tronSender, ethTx, "400"},
  };
  for (const auto& c : cases) {
    auto resp = sign(c.network, c.sender, c.tx);
    EXPECT_EQ(resp.code(), c.code) << c.what << ": " << resp.msg();
    EXPECT_NE(resp.code(), "200") << c.what;
    // A refusal must not carry a signed transaction, even for a caller that ignores the code.
    EXPECT_TRUE(resp.signedtx().empty()) << c.what;
    EXPECT_FALSE(resp.msg().empty()) << c.what;
  }
}

TEST_F(SignerTest, CallerTextInMessagesIsQuotedAndEscaped) {
  ::service::GetAddressRequest ga;
  ga.set_name("evil\nname\x01");
  ga.set_network("eth");
  auto r = signer_->GetAddress(ga);
  EXPECT_EQ(r.code(), "404");
  EXPECT_EQ(r.msg(), "no mnemonic named \"evil\\nname\\u0001\"");
  auto idx = getIndex("eth", "0x\r\n");
  EXPECT_EQ(idx.code(), "400");
  EXPECT_EQ(idx.msg().find('\n'), std::string::npos);
  EXPECT_EQ(idx.msg().find('\r'), std::string::npos);
  auto net = getIndex("e\tth", kEth0);
  EXPECT_EQ(net.code(), "400");
  EXPECT_EQ(net.msg().find('\t'), std::string::npos);
}

TEST_F(SignerTest, ConcurrentCallsAllSucceed) {
  const std::string ethTx = *eth::marshalJEthTx(sampleEthTx());
  const std::string tronSender = tronAddress(0);
  const std::string tronTx =
      hexEncode(sampleTronTx(*tron::decodeAddress(tronSender)).SerializeAsString());
  // Threads count failures here and the main thread checks the total after joining them. The
  // counter is atomic because all eight may add to it at once.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable is captured by value, since it changes while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (sign("eth", kEth0, ethTx).code() != "200") ++bad;
        if (sign("tron", tronSender, tronTx).code() != "200") ++bad;
        ::service::CreateKeyRequest ck;
        ck.set_name("dev");
        ck.set_network(t % 2 ? "eth" : "tron");
        // Gives each call its own index: thread 0 uses 100 to 109 and thread 7 uses 170 to 179.
        // None meets the fixture's 0 and 1, so every call makes a new key.
        ck.set_index(100 + t * 10 + i);
        if (signer_->CreateKey(ck).code() != "200") ++bad;
      }
    });
  }
  // Both the counter and the file are read after this point, when no call is still running.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Every key created reached the file.
  auto data = loadKeystore(path_);
  ASSERT_TRUE(data.has_value());
  // Four keys from the fixture plus 8 threads times 10 keys. A lower number would mean that one
  // save overwrote the result of another.
  EXPECT_EQ(data->keys.size(), 4u + 80u);
}

TEST_F(SignerTest, OneLogLinePerCallWithoutKeyMaterial) {
  // Starts after the fixture's import, so the entries come from the calls below.
  log::Capture capture;
  const std::string ethTx = *eth::marshalJEthTx(sampleEthTx());
  EXPECT_EQ(getIndex("eth", kEth0).code(), "200");
  EXPECT_EQ(sign("eth", kEth0, ethTx).code(), "200");
  EXPECT_EQ(sign("eth", "0x0000000000000000000000000000000000000001", ethTx).code(), "404");
  auto lines = capture.entries();
  std::vector<log::Entry> mine;
  for (const auto& e : lines) {
    // Keeps the signer's own entries, so that log lines from other components do not upset the
    // count.
    if (e.logger == "devsigner") mine.push_back(e);
  }
  // Has to stop the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].message, "GetIndex");
  EXPECT_EQ(mine[0].fields["code"], "200");
  EXPECT_EQ(mine[1].message, "Sign");
  EXPECT_EQ(mine[2].fields["code"], "404");
  // Computes the secrets in hex, the form in which they would most likely be printed. The last
  // word of the phrase stands for the phrase itself in the search below.
  const std::string seedHex = hexEncode(mnemonicToSeed(kPhrase));
  const std::string keyHex = hexEncode(*networkKey(mnemonicToSeed(kPhrase), "eth", 0));
  for (const auto& e : mine) {
    // Searches the whole rendered line and not just the message, so a secret placed in a field is
    // found too.
    EXPECT_EQ(e.line.find(seedHex), std::string::npos);
    EXPECT_EQ(e.line.find(keyHex), std::string::npos);
    EXPECT_EQ(e.line.find("junk"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::devsigner
