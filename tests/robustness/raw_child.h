#pragma once

// kivo started with standard streams of a test's own making (a pipe written late or never
// closed, a terminal, a pipe nobody reads), which the child-process runner does not offer.
#include <sys/types.h>

#include <string>
#include <vector>

#include "robustness.h"

namespace testsupport::robustness {

// Starts kivo with `args`, the usual hook environment for `box` and the descriptors `in`, `out`
// and `err` as its standard streams.
pid_t start_kivo(const testsupport::KivoHome& box, const std::vector<std::string>& args, int in,
                 int out, int err);

// Waits for `pid`; its status as waitpid reports it, on Windows its exit code.
int wait_for(pid_t pid);

}  // namespace testsupport::robustness
