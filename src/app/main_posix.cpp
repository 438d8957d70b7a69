#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "platform/network.h"
#include "server/http_client.h"

namespace {

// A standard stream closed at start (`run 2>&-`, a service without streams)
// would lend its number to the next file or socket opened, and what goes to
// that stream would land there.
void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Takes the lowest free number, which is fd: the lower ones are open by now.
    (void)::open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_streams();
  // A peer that goes away must surface as a write error, not kill the connector.
  ::signal(SIGPIPE, SIG_IGN);
  (void)tc::platform::start_networking();
  tc::server::init_http_client();
  return tc::app::run_connector(argc, argv);
}
