// Runs a fuzz target without libFuzzer: every file of the given folders, then a fixed number of
// seeded mutations of them (byte flips, insertions, cuts, splices), so any build can run it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (inputs.empty()) inputs.emplace_back();
  for (const auto& in : inputs) LLVMFuzzerTestOneInput(in.data(), in.size());

  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(rng() % n); };
  const int rounds = 3000;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::uint8_t> v = inputs[pick(inputs.size())];
    int edits = 1 + int(pick(8));
    for (int e = 0; e < edits; ++e) {
      switch (pick(5)) {
        case 0:
          if (!v.empty()) v[pick(v.size())] ^= std::uint8_t(1u << pick(8));
          break;
        case 1:
          v.insert(v.begin() + long(pick(v.size() + 1)), std::uint8_t(rng()));
          break;
        case 2:
          if (!v.empty()) v.erase(v.begin() + long(pick(v.size())));
          break;
        case 3: {
          const auto& other = inputs[pick(inputs.size())];
          std::size_t from = pick(other.size() + 1), len = pick(other.size() - from + 1);
          v.insert(v.begin() + long(pick(v.size() + 1)), other.begin() + long(from),
                   other.begin() + long(from + len));
          break;
        }
        default:
          for (int k = 0; k < 16; ++k) v.push_back(std::uint8_t(rng()));
      }
    }
    LLVMFuzzerTestOneInput(v.data(), v.size());
  }
  std::printf("%zu corpus inputs and %d mutations ran clean\n", inputs.size(), rounds);
  return 0;
}
