// Measures the configuration's YAML reader on a YAML test suite laid out one case a folder
// (in.yaml, and a file named "error" when the stream is invalid; cases may nest one level).
// Usage: yaml_conformance SUITE_DIR. Prints how many invalid streams were accepted and how many
// valid ones refused, and names them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "config/config.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: yaml_conformance SUITE_DIR\n";
    return 2;
  }
  std::vector<fs::path> cases;
  for (const auto& e : fs::recursive_directory_iterator(argv[1])) {
    if (e.path().filename() == "in.yaml") cases.push_back(e.path().parent_path());
  }
  int valid = 0, invalid = 0, accepted_invalid = 0, refused_valid = 0;
  for (const auto& c : cases) {
    std::ifstream in(c / "in.yaml", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bool should_fail = fs::exists(c / "error");
    bool ok = static_cast<bool>(ferrobin::checkYamlStream(text.str()));
    if (should_fail) {
      ++invalid;
      if (ok) {
        ++accepted_invalid;
        std::cout << "accepted invalid: " << c.string() << "\n";
      }
    } else {
      ++valid;
      if (!ok) {
        ++refused_valid;
        std::cout << "refused valid: " << c.string() << "\n";
      }
    }
  }
  std::cout << "invalid streams accepted: " << accepted_invalid << " of " << invalid << "\n"
            << "valid streams refused: " << refused_valid << " of " << valid << "\n";
  return 0;
}
