// The tollack program: one purge run in the current directory.
#include "driver/purge.h"
#include "platform/fs.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  plat_guard_std_streams();
  plat_main_args(&argc, &argv);  // on Windows, the arguments as UTF-8
  int status = purge_main(argc, argv);
  if (plat_flush_out() != 1) {
    static const char text[] = "tollack: the report could not be written whole.\n";
    plat_write_err(text, sizeof text - 1);
    if (status == 0) status = 1;
  }
  return status;
}
