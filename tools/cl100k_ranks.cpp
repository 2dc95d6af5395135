// Build-time generator: turns the cl100k_base ranks module of the interface's npm packages into the standard
// ranks text ("<base64 token> <rank>" per line, in rank order) and refuses anything whose SHA-256 is not the
// published one, so the encoder built into the core is exactly the published vocabulary.
//
//   cl100k_ranks <ranks module .js> <output file>
//
// The output is rewritten only when its content changes.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kExpectedSha256 = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

int die(const std::string& message) {
  std::fprintf(stderr, "cl100k_ranks: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return die("usage: cl100k_ranks <ranks module .js> <output file>");
  std::string module = read_all(argv[1]);
  // The module is "export default {...}" with the packed ranks as the string "bpe_ranks"; its only escape is
  // the line break between packed lines. Whatever else it holds, the digest below decides.
  const std::string key = "\"bpe_ranks\":\"";
  auto start = module.find(key);
  if (start == std::string::npos) return die("the module has no bpe_ranks text");
  start += key.size();
  auto end = module.find('"', start);
  if (end == std::string::npos) return die("the bpe_ranks text is not closed");
  std::string packed;
  for (auto i = start; i < end; ++i) {
    if (module[i] == '\\' && i + 1 < end && module[i + 1] == 'n') {
      packed += '\n';
      ++i;
    } else {
      packed += module[i];
    }
  }

  // Packed form: lines of "<marker> <first rank> <token> <token> ...", ranks counting up from the first.
  std::vector<std::pair<long, std::string>> ranks;
  std::istringstream lines(packed);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string marker;
    long rank = 0;
    if (!(words >> marker >> rank)) return die("malformed ranks line");
    for (std::string token; words >> token;) ranks.emplace_back(rank++, token);
  }
  std::sort(ranks.begin(), ranks.end());
  std::string text;
  for (const auto& [rank, token] : ranks) text += token + " " + std::to_string(rank) + "\n";

  auto digest = sha256_hex(text);
  if (digest != kExpectedSha256) return die("ranks text has SHA-256 " + digest + ", expected " + kExpectedSha256);
  std::filesystem::path out = argv[2];
  if (std::filesystem::exists(out) && read_all(out) == text) return 0;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  return file.flush() ? 0 : die("cannot write " + out.string());
}
