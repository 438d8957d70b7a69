// Start-up: parse the command line, load the configuration, run one subcommand.
#pragma once

namespace tc {

// Returns the process exit status: 0 success, 1 failure, 2 command-line error.
int run_connector(int argc, char** argv);

}  // namespace tc
