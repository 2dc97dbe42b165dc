#pragma once
// Starting another program (the browser for the Google sign-in) without a
// shell and without waiting for it: a browser may stay open for hours.
#include <string>
#include <vector>

namespace pelk {

// Starts argv[0] (looked up on PATH) with the other arguments, each passed
// as one argument. With `output_to_stderr` its standard output goes to our
// standard error. Returns false when it cannot be started. No thread waits
// for it: programs started this way that have ended are reaped at the next
// start (POSIX).
bool start_program(const std::vector<std::string>& argv, bool output_to_stderr = false);

}  // namespace pelk
