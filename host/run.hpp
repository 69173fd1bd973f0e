#pragma once

namespace talvorin {

// Starts the host and runs the event loop until the window closes. Returns the
// process's exit status; start-up failures exit with 101.
int run(int argc, char** argv);

}  // namespace talvorin
