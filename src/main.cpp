// Process entry: hands over to the command shell.
#include "cli/entry.hpp"

int main(int argc, char** argv) {
  return tamrix::cli::RunMain(argc, argv);
}
