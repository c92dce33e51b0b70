/*
 * Runs drovane-open: passes argv to run_opener and exits with its result.
 */
#include <string>
#include <vector>

#include "drovane/base/exit.h"
#include "open/opener.h"

int main(int argc, char** argv) {
  drovane::base::orderly_exit(drovane::service::run_opener(std::vector<std::string>(argv, argv + argc)));
}
