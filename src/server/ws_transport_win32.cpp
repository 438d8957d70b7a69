// Winsock and Schannel under the WebSocket. The socket is tied to one event
// with WSAEventSelect, which makes it non-blocking; every wait is
// WSAWaitForMultipleEvents on that event (and the waker's, for the
// connection's read), with a deadline. Winsock records readiness as events
// that one look takes away, so what a look saw is kept in two flags until a
// call meets WSAEWOULDBLOCK again; an end of the stream stays seen.
//
// TLS is the system's Schannel through SSPI: a handshake of
// InitializeSecurityContextW rounds, then one record at a time through
// EncryptMessage and DecryptMessage, with received bytes that do not make a
// whole record yet kept for the next read. Schannel is told to leave the
// server's certificate to us, and we check it at once, before anything is
// sent: its chain is built against the Windows store (CertGetCertificateChain)
// and checked for a server of this host name (CertVerifyCertificateChainPolicy
// with CERT_CHAIN_POLICY_SSL). Nothing turns a check off.
#include "server/ws_transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/wide_win32.h"
#include "platform/network.h"

namespace tc::server::ws {
namespace {

constexpr ULONG kKeepAliveIdleMs = 30000;
constexpr ULONG kKeepAliveIntervalMs = 10000;
constexpr DWORD kKeepAliveProbes = 3;
constexpr std::size_t kRecvChunk = 64 * 1024;

DWORD remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

std::string socket_error_text(int code) { return system_os_error(static_cast<unsigned long>(code)).plain(); }

std::string status_text(SECURITY_STATUS status) {
  return system_os_error(static_cast<unsigned long>(status)).plain();
}

// The policy error that a chain's trust status stands for; 0 when it has none.
DWORD chain_problem(DWORD status) {
  if (status == CERT_TRUST_NO_ERROR) return 0;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  return static_cast<DWORD>(TRUST_E_FAIL);
}

}  // namespace

// ---------------------------------------------------------------- transport

struct Transport::Impl {
  WsUrl url;
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;
  // What the last looks at the event saw and no call has used up yet.
  bool readable = false;
  bool writable = false;

  // TLS
  CredHandle cred{};
  CtxtHandle ctx{};
  bool have_cred = false;
  bool have_ctx = false;
  SecPkgContext_StreamSizes sizes{};
  std::string cipher_in;  // received bytes not yet decrypted
  bool whole_record = false;  // cipher_in may hold a whole record
  std::string plain_in;  // decrypted bytes not yet read, from plain_pos
  std::size_t plain_pos = 0;
  bool tls_closed = false;  // the server's close_notify arrived
  std::string cipher_out;  // one encrypted record going out, from out_pos
  std::size_t out_pos = 0;
  std::size_t out_plain = 0;  // the plaintext bytes that record carries
  std::vector<char> chunk = std::vector<char>(kRecvChunk);

  ~Impl() { close(); }

  void close() {
    if (have_ctx) DeleteSecurityContext(&ctx);
    if (have_cred) FreeCredentialsHandle(&cred);
    have_ctx = have_cred = false;
    if (sock != INVALID_SOCKET) closesocket(sock);
    sock = INVALID_SOCKET;
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
    event = WSA_INVALID_EVENT;
  }

  void note_events() {
    WSANETWORKEVENTS seen{};
    if (WSAEnumNetworkEvents(sock, event, &seen) != 0) {
      // Let the next call report what is wrong.
      readable = writable = true;
      return;
    }
    if (seen.lNetworkEvents & (FD_READ | FD_CLOSE)) readable = true;
    if (seen.lNetworkEvents & (FD_WRITE | FD_CONNECT)) writable = true;
  }

  // Waits until the socket is ready for `io`; false when the deadline passed.
  bool wait_socket(Io io, Clock::time_point deadline) {
    for (;;) {
      if (io == Io::WantWrite ? writable : readable) return true;
      DWORD r = WSAWaitForMultipleEvents(1, &event, FALSE, remaining_ms(deadline), FALSE);
      if (r == WSA_WAIT_TIMEOUT) return false;
      if (r == WSA_WAIT_FAILED) return true;  // let the next I/O call report it
      note_events();
    }
  }

  // ---- plain socket

  Io recv_some(char* p, std::size_t n, std::size_t& got, std::string& err) {
    got = 0;
    int r = ::recv(sock, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return Io::Ok;
    }
    if (r == 0) return Io::Eof;
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      readable = false;
      return Io::WantRead;
    }
    err = socket_error_text(e);
    return Io::Failed;
  }

  Io send_some(const char* p, std::size_t n, std::size_t& put, std::string& err) {
    put = 0;
    int r = ::send(sock, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    if (r >= 0) {
      put = static_cast<std::size_t>(r);
      return Io::Ok;
    }
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      writable = false;
      return Io::WantWrite;
    }
    err = socket_error_text(e);
    return Io::Failed;
  }

  Result<void> send_all(const char* p, std::size_t n, Clock::time_point deadline, const std::string& what) {
    std::size_t off = 0;
    while (off < n) {
      std::size_t put = 0;
      std::string err;
      Io io = send_some(p + off, n - off, put, err);
      if (io == Io::Ok) {
        off += put;
        continue;
      }
      if (io == Io::Failed) return fail(Error(err).context(what));
      if (!wait_socket(io, deadline)) return fail(Error("timed out").context(what));
    }
    return {};
  }

  // ---- TLS records

  bool tls_pending() const { return plain_pos < plain_in.size() || whole_record || tls_closed; }

  Io tls_read(char* p, std::size_t n, std::size_t& got, std::string& err) {
    got = 0;
    for (;;) {
      if (plain_pos < plain_in.size()) {
        got = std::min(n, plain_in.size() - plain_pos);
        std::memcpy(p, plain_in.data() + plain_pos, got);
        plain_pos += got;
        if (plain_pos == plain_in.size()) {
          plain_in.clear();
          plain_pos = 0;
        }
        return Io::Ok;
      }
      if (tls_closed) return Io::Eof;
      if (whole_record) {
        SecBuffer bufs[4] = {{static_cast<unsigned long>(cipher_in.size()), SECBUFFER_DATA, cipher_in.data()},
                             {0, SECBUFFER_EMPTY, nullptr},
                             {0, SECBUFFER_EMPTY, nullptr},
                             {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS status = DecryptMessage(&ctx, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
          whole_record = false;
          continue;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) {
          tls_closed = true;
          return Io::Eof;
        }
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
          err = status_text(status);
          return Io::Failed;
        }
        std::string extra;
        for (auto& b : bufs) {
          if (b.BufferType == SECBUFFER_DATA) plain_in.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          if (b.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        cipher_in = std::move(extra);
        whole_record = !cipher_in.empty();
        if (status == SEC_I_RENEGOTIATE && !cipher_in.empty()) {
          // TLS 1.3 messages after the handshake (session tickets): the
          // context takes them, with what follows them, and goes on.
          auto r = handshake_round(Clock::now() + std::chrono::seconds(30));
          if (!r) {
            err = r.error().plain();
            return Io::Failed;
          }
        }
        continue;
      }
      std::size_t n_in = 0;
      Io io = recv_some(chunk.data(), chunk.size(), n_in, err);
      if (io == Io::Eof) return Io::Eof;  // without close_notify: frames carry their own lengths
      if (io != Io::Ok) return io;
      cipher_in.append(chunk.data(), n_in);
      whole_record = true;
    }
  }

  Io tls_write(const char* p, std::size_t n, std::size_t& put, std::string& err) {
    put = 0;
    if (out_pos == cipher_out.size()) {
      // A new record from the front of what is offered.
      const std::size_t take = std::min<std::size_t>(n, sizes.cbMaximumMessage);
      cipher_out.assign(sizes.cbHeader + take + sizes.cbTrailer, '\0');
      std::memcpy(cipher_out.data() + sizes.cbHeader, p, take);
      SecBuffer bufs[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, cipher_out.data()},
                           {static_cast<unsigned long>(take), SECBUFFER_DATA, cipher_out.data() + sizes.cbHeader},
                           {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, cipher_out.data() + sizes.cbHeader + take},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS status = EncryptMessage(&ctx, 0, &desc, 0);
      if (status != SEC_E_OK) {
        cipher_out.clear();
        out_pos = 0;
        err = status_text(status);
        return Io::Failed;
      }
      cipher_out.resize(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
      out_pos = 0;
      out_plain = take;
    }
    // The record is sent whole before its plaintext counts as written; a
    // caller told WantWrite offers the same bytes again.
    while (out_pos < cipher_out.size()) {
      std::size_t sent = 0;
      Io io = send_some(cipher_out.data() + out_pos, cipher_out.size() - out_pos, sent, err);
      if (io != Io::Ok) return io;
      out_pos += sent;
    }
    cipher_out.clear();
    out_pos = 0;
    put = out_plain;
    return Io::Ok;
  }

  // ---- TLS handshake

  static constexpr unsigned long kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                                 ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                                 ISC_REQ_MANUAL_CRED_VALIDATION;

  std::wstring target_name() const { return is_ip_literal(url.host) ? std::wstring() : to_wide(url.host); }

  std::string handshake_context() const { return "TLS handshake with " + url.host + " failed"; }

  // One call of InitializeSecurityContextW with what cipher_in holds (none
  // on the first), its token sent; the status, or an error.
  Result<SECURITY_STATUS> initialize(bool first, Clock::time_point deadline) {
    std::wstring target = target_name();
    SecBuffer in_bufs[2] = {{static_cast<unsigned long>(cipher_in.size()), SECBUFFER_TOKEN, cipher_in.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
    SecBuffer out_buf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buf};
    unsigned long attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextW(
        &cred, first ? nullptr : &ctx, target.empty() ? nullptr : target.data(), kContextFlags, 0, 0,
        first ? nullptr : &in_desc, 0, first ? &ctx : nullptr, &out_desc, &attributes, nullptr);
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) have_ctx = true;
    if (out_buf.pvBuffer) {
      std::string token(static_cast<const char*>(out_buf.pvBuffer), out_buf.cbBuffer);
      FreeContextBuffer(out_buf.pvBuffer);
      if (!token.empty()) TC_TRY(send_all(token.data(), token.size(), deadline, handshake_context()));
    }
    if (!first && status != SEC_E_INCOMPLETE_MESSAGE) {
      // What the round did not take is the start of the next message.
      if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer <= cipher_in.size())
        cipher_in.erase(0, cipher_in.size() - in_bufs[1].cbBuffer);
      else
        cipher_in.clear();
    }
    return status;
  }

  // Reads more of the server's handshake.
  Result<void> read_handshake(Clock::time_point deadline) {
    for (;;) {
      std::size_t got = 0;
      std::string err;
      Io io = recv_some(chunk.data(), chunk.size(), got, err);
      if (io == Io::Ok) {
        cipher_in.append(chunk.data(), got);
        return {};
      }
      if (io == Io::Eof) return fail(Error("connection closed by the server").context(handshake_context()));
      if (io == Io::Failed) return fail(Error(err).context(handshake_context()));
      if (!wait_socket(io, deadline)) return fail(Error("timed out").context(handshake_context()));
    }
  }

  // Rounds of the handshake from what cipher_in holds until the context is
  // complete again (also after the server's post-handshake messages).
  Result<void> handshake_round(Clock::time_point deadline) {
    for (;;) {
      if (cipher_in.empty()) TC_TRY(read_handshake(deadline));
      TC_ASSIGN(SECURITY_STATUS status, initialize(false, deadline));
      if (status == SEC_E_OK) break;
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        TC_TRY(read_handshake(deadline));
        continue;
      }
      if (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS) continue;
      return fail(Error(status_text(status)).context(handshake_context()));
    }
    whole_record = !cipher_in.empty();
    return {};
  }

  Result<void> verify_server_certificate() {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS status = QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (status != SEC_E_OK || !cert)
      return fail(Error("the server sent no certificate").context(handshake_context()));
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chain_para, 0, nullptr, &chain);
    DWORD problem = built ? 0 : GetLastError();
    if (built) {
      std::wstring host = to_wide(url.host);
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
      ssl_para.cbSize = sizeof ssl_para;
      ssl_para.dwAuthType = AUTHTYPE_SERVER;
      ssl_para.pwszServerName = host.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl_para;
      CERT_CHAIN_POLICY_STATUS verdict{};
      verdict.cbSize = sizeof verdict;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict))
        problem = GetLastError();
      else
        problem = verdict.dwError;
      // The chain's own verdict too: Wine's policy check passes a chain
      // that ends short of any root it knows.
      if (problem == 0) problem = chain_problem(chain->TrustStatus.dwErrorStatus);
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
    if (problem != 0)
      return fail(Error("certificate verify failed: " + system_os_error(problem).plain()).context(handshake_context()));
    return {};
  }

  Result<void> tls_handshake(Clock::time_point deadline) {
    SCHANNEL_CRED schannel{};
    schannel.dwVersion = SCHANNEL_CRED_VERSION;
    schannel.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
#ifdef SP_PROT_TLS1_3_CLIENT
    schannel.grbitEnabledProtocols |= SP_PROT_TLS1_3_CLIENT;
#endif
    // The certificate is checked below, against the store and the host name.
    schannel.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                  &schannel, nullptr, nullptr, &cred, nullptr);
    if (status != SEC_E_OK && (schannel.grbitEnabledProtocols & ~SP_PROT_TLS1_2_CLIENT)) {
      // A system without TLS 1.3 in Schannel.
      schannel.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         &schannel, nullptr, nullptr, &cred, nullptr);
    }
    if (status != SEC_E_OK) return fail(Error(status_text(status)).context("failed to set up TLS"));
    have_cred = true;
    TC_ASSIGN(SECURITY_STATUS first, initialize(true, deadline));
    if (first != SEC_I_CONTINUE_NEEDED && first != SEC_E_OK)
      return fail(Error(status_text(first)).context(handshake_context()));
    if (first == SEC_I_CONTINUE_NEEDED) TC_TRY(handshake_round(deadline));
    TC_TRY(verify_server_certificate());
    status = QueryContextAttributesW(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) return fail(Error(status_text(status)).context(handshake_context()));
    return {};
  }

  // ---- connecting

  void set_keepalive(SOCKET s) {
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The system's own probes find a dead peer on a connection that nothing
    // else would touch; the WebSocket's pings do it sooner.
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    tcp_keepalive values{1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
#ifdef TCP_KEEPCNT
    DWORD probes = kKeepAliveProbes;
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
#endif
  }

  // Connects `s` (already tied to `event`); 0 or the Winsock error.
  int connect_one(SOCKET s, const ADDRINFOW* ai, Clock::time_point deadline) {
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return 0;
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return err;
    for (;;) {
      DWORD r = WSAWaitForMultipleEvents(1, &event, FALSE, remaining_ms(deadline), FALSE);
      if (r == WSA_WAIT_TIMEOUT) return WSAETIMEDOUT;
      if (r == WSA_WAIT_FAILED) return WSAGetLastError();
      WSANETWORKEVENTS seen{};
      if (WSAEnumNetworkEvents(s, event, &seen) != 0) return WSAGetLastError();
      if (seen.lNetworkEvents & FD_CONNECT) return seen.iErrorCode[FD_CONNECT_BIT];
    }
  }

  Result<void> tcp_connect(Clock::time_point deadline) {
    // Without Winsock the name look-up fails, and says so.
    (void)platform::start_networking();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* list = nullptr;
    std::wstring host = to_wide(url.host);
    std::wstring port = std::to_wstring(url.port);
    if (int g = GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list); g != 0)
      return fail(Error(socket_error_text(g)).context("failed to resolve " + url.host));
    std::string last = "no address";
    for (ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
      SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
      if (s == INVALID_SOCKET) {
        last = socket_error_text(WSAGetLastError());
        continue;
      }
      event = WSACreateEvent();
      int err = 0;
      if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0)
        err = WSAGetLastError();
      else
        err = connect_one(s, ai, deadline);
      if (err == 0) {
        set_keepalive(s);
        sock = s;
        writable = true;
        FreeAddrInfoW(list);
        return {};
      }
      last = socket_error_text(err);
      closesocket(s);
      if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
      event = WSA_INVALID_EVENT;
    }
    FreeAddrInfoW(list);
    return fail(Error(last).context("failed to connect to " + url.host_header()));
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::open(const WsUrl& url, Clock::time_point deadline) {
  auto impl = std::make_unique<Impl>();
  impl->url = url;
  TC_TRY(impl->tcp_connect(deadline));
  if (url.tls) TC_TRY(impl->tls_handshake(deadline));
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Io Transport::read_some(char* p, std::size_t n, std::size_t& got, std::string& err) {
  return impl_->url.tls ? impl_->tls_read(p, n, got, err) : impl_->recv_some(p, n, got, err);
}

Io Transport::write_some(const char* p, std::size_t n, std::size_t& put, std::string& err) {
  return impl_->url.tls ? impl_->tls_write(p, n, put, err) : impl_->send_some(p, n, put, err);
}

bool Transport::wait(Io io, Clock::time_point deadline) { return impl_->wait_socket(io, deadline); }

Result<Wait> Transport::wait_or_wake(bool want_write, const platform::WakeEvent& waker, Clock::time_point deadline) {
  Impl& s = *impl_;
  // Bytes Schannel has decrypted, or a whole record, are not seen by the event.
  if (s.url.tls && s.tls_pending() && !want_write) return Wait::Ready;
  HANDLE events[2] = {s.event, reinterpret_cast<HANDLE>(waker.handle())};
  for (;;) {
    if (want_write ? s.writable : s.readable) return Wait::Ready;
    DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, remaining_ms(deadline), FALSE);
    if (r == WSA_WAIT_TIMEOUT) return Wait::TimedOut;
    if (r == WSA_WAIT_FAILED) return fail("websocket read failed: " + socket_error_text(WSAGetLastError()));
    // Both may be set; the socket's events are taken either way.
    s.note_events();
    if (WaitForSingleObject(events[1], 0) == WAIT_OBJECT_0) {
      waker.consume();
      // What has arrived is still read: a busy queue must not starve the
      // reading side (the acknowledgements of what we send).
      if (!(want_write ? s.writable : s.readable)) return Wait::Woken;
    }
  }
}

void Transport::close() { impl_->close(); }

bool Transport::is_closed() const { return impl_->sock == INVALID_SOCKET; }

}  // namespace tc::server::ws
