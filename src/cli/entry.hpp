// Process entry of the command shell: signals, the command tree, error printing, exit code.
#pragma once

namespace tamrix::cli {

// Runs the program with the process arguments and returns the exit code.
int RunMain(int argc, char** argv);

}  // namespace tamrix::cli
