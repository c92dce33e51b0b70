#include "drovane/base/exit.h"
#include "host/modes.h"

int main(int argc, char** argv) {
  // Wait threads of launched apps may still run: leave without destructors.
  drovane::base::orderly_exit(drovane::service::run_service_main(argc, argv));
}
