// Replays inputs through a fuzz target's LLVMFuzzerTestOneInput without libFuzzer, so the
// committed corpora run as a regression check in the ordinary build (g++, or a sanitizer
// build). Arguments are files or directories (read recursively, in name order); the empty
// input always runs. A target that finds a fault aborts or traps, which fails the run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(arg, ec)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
        return 2;
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (argc > 1 && inputs.empty()) {
    // An empty corpus would make the check pass without checking anything.
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  // The empty input first: every reader meets it, and no corpus file can hold it.
  // (libFuzzer never passes a null pointer, so neither does this.)
  const std::uint8_t none = 0;
  LLVMFuzzerTestOneInput(&none, 0);
  std::string data;
  for (const auto& path : inputs) {
    if (!readFile(path, data)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    // A copy of exactly the input's size, so reads past its end show under ASan.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), copy.size());
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
  }
  std::printf("replayed %zu inputs and the empty one\n", inputs.size());
  return 0;
}
