#include <signal.h>

#include <curl/curl.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not kill the connector.
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return tc::app::run_connector(argc, argv);
}
