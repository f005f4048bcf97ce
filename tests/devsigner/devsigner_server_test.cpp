// The development signer over gRPC: in-process through Corvane's own client, and as
// the corvane-devsigner process started the way a developer starts it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "chain/eth/address.h"
#include "chain/eth/builder.h"
#include "chain/tron/address.h"
#include "common/hash.h"
#include "server.h"
#include "transfer/sealwright.h"
#include "tron/core.pb.h"

namespace corvane::devsigner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises the signer at two levels: as a server object inside the test process, reached through
// the client and a generated stub, and as a separate program started with pipes on its standard
// input and output. The in-process test imports a phrase, creates a key, signs a transaction and
// recovers the signer's address from the signature. The process tests start the program through
// spawn, learn its port from the line it prints, and check its exit codes and its keystore.
// Process owns each started program and ends it when the test leaves early.
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
// The address expected for this phrase at index 0 on the eth network, both in the program's output
// and in the replies.
constexpr const char* kEth0 = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

std::string tempDir() {
  // A writable array, because mkdtemp replaces the X characters in place. The returned pointer
  // refers to this array, and the conversion to std::string copies it before the array goes away.
  char tmpl[] = "/tmp/devsigner-srv.XXXXXX";
  return ::mkdtemp(tmpl);
}

::service::KeyResponse getIndex(transfer::SealwrightClient& c, const std::string& network,
                                const std::string& address) {
  ::service::GetIndexRequest r;
  r.set_network(network);
  r.set_address(address);
  auto resp = c.GetIndex(Context::background(), r);
  // EXPECT rather than ASSERT, since a GoogleTest ASSERT can only be used in a function that
  // returns void.
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
  // The empty reply has no code, so a caller comparing it with "200" or "404" fails as well
  // instead of reading a missing value.
  return resp ? *resp : ::service::KeyResponse{};
}

// One of the calls Corvane's client does not make, through the generated stub.
template <class Resp, class Req, class Method>
Result<Resp> stubCall(::service::Sealwright::Stub& stub, Method method, const Req& req) {
  // gRPC allows a client context to be used for one call only, so each call makes its own.
  grpc::ClientContext ctx;
  // Without a deadline, a server that never answers would hang the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  Resp resp;
  grpc::Status st = (stub.*method)(&ctx, req, &resp);
  // Covers only a call that failed as such. A refusal by the signer arrives in the reply's code,
  // which the callers check themselves.
  if (!st.ok()) return fail(st.error_message());
  return resp;
}

// The steps build on one another: the name must exist before a key is made under it, and that
// key's address is then the owner and sender of the signed transaction.
TEST(DevSignerServer, ServesAllFiveCallsToCorvanesClientAndTheStub) {
  const std::string dir = tempDir();
  auto signer = Signer::open(dir + "/ks.json");
  ASSERT_TRUE(signer.has_value());
  // Shared ownership, because a second server is later given the same signer while the first still
  // runs.
  std::shared_ptr<Signer> shared = std::move(*signer);
  ASSERT_TRUE(shared->importMnemonic("dev", kPhrase, 1).has_value());
  DevSignerServer server(shared);
  // Port 0 lets the system choose a free port, so the address is known only after start and is
  // read back from the server.
  auto st = server.start("127.0.0.1:0");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(server.address(), StartsWith("127.0.0.1:"));
  EXPECT_GT(server.port(), 0);

  auto client = transfer::newSealwrightClient(server.address());
  ASSERT_TRUE(client.has_value());
  auto& c = **client;

  auto idx = getIndex(c, "eth", kEth0);
  EXPECT_EQ(idx.code(), "200");
  EXPECT_EQ(idx.name(), "dev");
  // An address the signer does not hold is a normal reply with code 404, not a failed call.
  EXPECT_EQ(getIndex(c, "eth", "0x0000000000000000000000000000000000000001").code(), "404");

  ::service::CreateMnemonicRequest cm;
  cm.set_name("other");
  // A second connection to the same server, for the calls that the client does not offer.
  auto stub = ::service::Sealwright::NewStub(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  using Stub = ::service::Sealwright::Stub;
  auto m = stubCall<::service::CreateMnemonicResponse>(*stub, &Stub::CreateMnemonic, cm);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->code(), "200");
  ::service::CreateKeyRequest ck;
  ck.set_name("other");
  ck.set_network("tron");
  ck.set_index(0);
  auto k = stubCall<::service::KeyResponse>(*stub, &Stub::CreateKey, ck);
  ASSERT_TRUE(k.has_value());
  ASSERT_EQ(k->code(), "200") << k->msg();
  ::service::GetAddressRequest ga;
  ga.set_name("other");
  ga.set_network("tron");
  ga.set_index(0);
  auto a = stubCall<::service::KeyResponse>(*stub, &Stub::GetAddress, ga);
  ASSERT_TRUE(a.has_value());
  // The lookup by name, network and index must lead to the key that CreateKey reported.
  EXPECT_EQ(a->address(), k->address());
  EXPECT_EQ(getIndex(c, "tron", k->address()).code(), "200");

  // A TRON signature through the wire, by the key just made.
  const Bytes owner = *tron::decodeAddress(k->address());
  protocol::TransferContract tc;
  tc.set_owner_address(toString(owner));
  tc.set_to_address(toString(*tron::decodeAddress("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t")));
  tc.set_amount(5);
  protocol::Transaction tx;
  auto* contract = tx.mutable_raw_data()->add_contract();
  contract->set_type(protocol::Transaction::Contract::TransferContract);
  contract->mutable_parameter()->set_type_url("type.googleapis.com/protocol.TransferContract");
  // The transfer is nested as serialized bytes, and the type URL set just before tells a reader
  // which message they hold. It must therefore be complete before this line.
  contract->mutable_parameter()->set_value(tc.SerializeAsString());
  tx.mutable_raw_data()->set_timestamp(1);
  ::service::SignRequest sr;
  sr.set_network("tron");
  sr.set_sender(k->address());
  sr.set_tx(hexEncode(tx.SerializeAsString()));
  auto signedResp = c.Sign(Context::background(), sr);
  ASSERT_TRUE(signedResp.has_value());
  ASSERT_EQ(signedResp->code(), "200") << signedResp->msg();
  protocol::Transaction signedTx;
  ASSERT_TRUE(signedTx.ParseFromString(toString(*hexDecode(signedResp->signedtx()))));
  ASSERT_EQ(signedTx.signature_size(), 1);
  // The 65-byte signature is taken apart as 32 bytes of r, 32 bytes of s and one recovery byte.
  secp::Signature sig;
  std::memcpy(sig.r.data(), signedTx.signature(0).data(), 32);
  std::memcpy(sig.s.data(), signedTx.signature(0).data() + 32, 32);
  // The recovery byte carries an offset of 27, so 27 becomes 0 and 28 becomes 1.
  sig.recid = static_cast<unsigned char>(signedTx.signature(0)[64]) - 27;
  // The hash covers the raw data of the transaction built here, not of the returned one. Had the
  // signer signed different data, recovery would give another key and the comparison below would
  // fail.
  auto pub = secp::recover(sha256(tx.raw_data().SerializeAsString()), sig);
  ASSERT_TRUE(pub.has_value());
  auto a20 = secp::addressOf(*pub);
  // Skips the prefix byte of the owner, leaving the 20 bytes that addressOf yields.
  EXPECT_TRUE(std::equal(a20.begin(), a20.end(), owner.begin() + 1));

  // The port is its own: a second signer cannot bind it.
  DevSignerServer second(shared);
  // Uses the address with the real port, and must run before stop, while the first server still
  // holds it.
  EXPECT_FALSE(second.start(server.address()).has_value());
  server.stop();
  fs::remove_all(dir);
}

// --- the process ------------------------------------------------------------------------

std::string devsignerBinary() {
  // The variable wins over the search. Set but empty, it counts as not set.
  if (const char* env = std::getenv("CORVANE_DEVSIGNER_BIN"); env && *env) return env;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Climbs from the test's own directory towards the root and takes the nearest match. If the link
  // could not be read, the path is empty and the loop does not run.
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    fs::path candidate = dir / "tools" / "corvane-devsigner";
    if (fs::exists(candidate)) return candidate.string();
  }
  return "";
}

// Owns the child and the test's ends of its two pipes, so a test that stops at a failed assertion
// leaves no program running.
struct Process {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int in = -1;   // its standard input

  // Reads standard output until a line starting with `prefix`; returns the line, or ""
  // at end of output.
  std::string readLineStartingWith(const std::string& prefix, std::string* all = nullptr) {
    std::string buf;
    char c;
    // Reads one byte at a time so that nothing beyond the matching line is taken from the pipe;
    // the rest stays there for a later call.
    while (::read(out, &c, 1) == 1) {
      if (c != '\n') {
        buf += c;
        continue;
      }
      // Runs before the prefix check, so the matching line is included. A last line without a
      // newline is not.
      if (all) *all += buf + "\n";
      if (buf.starts_with(prefix)) return buf;
      buf.clear();
    }
    return "";
  }
  // Blocks until the child ends, so the caller must know that it will exit or has been signalled.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped and its number may be reused, so the destructor must not signal or
    // wait for it.
    pid = -1;
    // A death by signal is reported as 128 plus its number, so SIGTERM (15) gives 143 and cannot
    // be mistaken for exit code 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
};

std::unique_ptr<Process> spawn(const std::vector<std::string>& args) {
  const std::string bin = devsignerBinary();
  if (bin.empty()) return nullptr;
  int outPipe[2], inPipe[2];
  // Close-on-exec keeps these descriptors out of programs started later, which could otherwise
  // hold a pipe open and hide its end from a reader. The dup2 copies in the child do not inherit
  // the flag, so its standard input and output survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
  auto p = std::make_unique<Process>();
  p->pid = ::fork();
  if (p->pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(inPipe[0], 0);
    // Holds pointers into bin and args, which stay alive until the exec, and ends with the null
    // pointer that execv requires.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(inPipe[0]);
  // The parent has just closed the child's ends; if it kept the write end of the output pipe,
  // reading would never reach the end of output.
  p->out = outPipe[0];
  p->in = inPipe[1];
  return p;
}

// A macro, because a failed ASSERT returns from the function it stands in, and here that has to be
// the test itself.
#define REQUIRE_BINARY()                                                            \
  ASSERT_FALSE(devsignerBinary().empty())                                           \
      << "corvane-devsigner not found: build the target corvane-devsigner, or set " \
         "CORVANE_DEVSIGNER_BIN to its path"

TEST(DevSignerProcess, ImportsAPhraseServesAndPrintsItsPort) {
  REQUIRE_BINARY();
  const std::string dir = tempDir();
  const std::string ks = dir + "/keystore.json";
  auto p = spawn({"--keystore", ks, "--listen", "127.0.0.1:0", "--import-mnemonic", "dev", kPhrase,
                  "--keys", "2"});
  ASSERT_NE(p, nullptr);
  std::string printed;
  // Also serves as the wait for start-up: the line carries the chosen port, so no delay or retry
  // is needed. The key lines checked next must have been printed before it.
  std::string line = p->readLineStartingWith("listening on ", &printed);
  ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:")) << printed;
  EXPECT_THAT(printed, HasSubstr(std::string("dev eth 0 ") + kEth0));
  const std::string addr = line.substr(std::string("listening on ").size());
  struct stat st {};
  ASSERT_EQ(::stat(ks.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must allow reading and
  // writing by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = transfer::newSealwrightClient(addr);
  ASSERT_TRUE(client.has_value());
  auto idx = getIndex(**client, "eth", kEth0);
  EXPECT_EQ(idx.code(), "200");
  EXPECT_EQ(idx.index(), 0);
  // With two keys requested, this address is not among those held.
  EXPECT_EQ(getIndex(**client, "eth", "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC").code(), "404");

  // A second signer on the same port fails start-up.
  auto again = spawn({"--keystore", dir + "/other.json", "--listen", addr});
  ASSERT_NE(again, nullptr);
  // Exactly 1, which tells a refused start from 127, the code the child returns when the program
  // could not be run.
  EXPECT_EQ(again->wait(), 1);

  ::kill(p->pid, SIGTERM);
  // Waits for the first process to be gone before its keystore is opened again.
  p->wait();

  // Restarted on the same keystore, it still holds the keys.
  auto p2 = spawn({"--keystore", ks, "--listen", "127.0.0.1:0"});
  ASSERT_NE(p2, nullptr);
  std::string line2 = p2->readLineStartingWith("listening on ");
  ASSERT_THAT(line2, StartsWith("listening on "));
  // 13 is the length of "listening on ", so the rest is the address.
  auto client2 = transfer::newSealwrightClient(line2.substr(13));
  ASSERT_TRUE(client2.has_value());
  // This key was made by the first process, and the second was given no phrase, so it can only
  // come from the keystore file.
  EXPECT_EQ(getIndex(**client2, "eth", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8").code(), "200");
  fs::remove_all(dir);
}

TEST(DevSignerProcess, PhraseFromStandardInputAndNoServe) {
  REQUIRE_BINARY();
  const std::string dir = tempDir();
  // The "-" stands in the phrase's place and makes the program read it from standard input.
  auto p = spawn({"--keystore", dir + "/ks.json", "--import-mnemonic", "dev", "-", "--keys", "1",
                  "--no-serve"});
  ASSERT_NE(p, nullptr);
  std::string phrase = std::string(kPhrase) + "\n";
  ASSERT_EQ(::write(p->in, phrase.data(), phrase.size()), static_cast<ssize_t>(phrase.size()));
  ::close(p->in);
  // Marks the descriptor as closed, so the destructor does not close a number that may by then
  // belong to something else.
  p->in = -1;
  std::string printed;
  // A prefix that is not expected to occur, so the call reads to the end of output and collects
  // the lines. Doing this before wait also keeps the child from blocking on a full pipe.
  p->readLineStartingWith("\x01never", &printed);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_THAT(printed, HasSubstr(std::string("dev eth 0 ") + kEth0));
  fs::remove_all(dir);
}

TEST(DevSignerProcess, HelpSaysDevelopmentOnlyAndBadKeystoreFails) {
  REQUIRE_BINARY();
  // Started without a keystore or an address, and still has to exit with 0.
  auto help = spawn({"--help"});
  ASSERT_NE(help, nullptr);
  std::string printed;
  help->readLineStartingWith("\x01never", &printed);
  EXPECT_EQ(help->wait(), 0);
  EXPECT_THAT(printed, HasSubstr("DEVELOPMENT AND TESTS ONLY"));

  const std::string dir = tempDir();
  {
    std::FILE* f = std::fopen((dir + "/bad.json").c_str(), "w");
    std::fputs("{not json", f);
    // Closing flushes the text to disk, so the program started next finds the malformed content in
    // place.
    std::fclose(f);
  }
  auto bad = spawn({"--keystore", dir + "/bad.json", "--listen", "127.0.0.1:0"});
  ASSERT_NE(bad, nullptr);
  // The program has to give up by itself here; if it served despite the bad keystore, this wait
  // would not return.
  EXPECT_EQ(bad->wait(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::devsigner
