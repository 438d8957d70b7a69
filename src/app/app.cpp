#include "app/app.h"

#include "common/log.h"

namespace tc {

int run_connector(int, char**) {
  write_stderr_line("error: the command line is not built yet");
  return 1;
}

}  // namespace tc
