// The tollack program: one purge run in the current directory.
#include "driver/purge.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  int status = purge_main(argc, argv);
  plat_flush_out();
  return status;
}
