// One process of the tests of processes that start together: loads or creates the installation
// id in the folder its argument names and writes it, alone, to the file its second names.
#include <fstream>
#include <iostream>

#include "error_outbox/ids.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    std::ofstream(argv[2]) << error_outbox::ids::load_or_create_install_id(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
