// corvane-admin: the administrators' command line for a Corvane server.
#include <iostream>

#include "admin/commands.h"

int main(int argc, char** argv) {
  return corvane::admin::Main(argc, argv, std::cout, std::cerr);
}
