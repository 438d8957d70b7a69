/*
 * Move assignment closes the target's own socket before taking over the other's, leaving kNoSocket
 * behind so that only one object closes it.
 */
#include "llm_proxy/tcp.h"

#include <utility>

namespace tc::llm_proxy {

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
  }
  return *this;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
  }
  return *this;
}

}  // namespace tc::llm_proxy
