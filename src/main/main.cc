#include <cstdio>
#include <cstring>

#include "main/app.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ferrobin %s\n", FERROBIN_VERSION);
    return 0;
  }
  ferrobin::runService();
}
