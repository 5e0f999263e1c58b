// cluster-backup-preview: what will the backup of a Cluster contain, and why.
#include <unistd.h>

#include <iostream>

#include "preview.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cbp::preview::RunPreview(args, std::cout, std::cerr, ::isatty(2) == 1);
}
