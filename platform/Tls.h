// TLS on OpenSSL: a context per role (the servers' certificate, or the
// client's), and the session a Socket carries once TLS has started on it.
//
// A session never blocks and never waits on anything of its own: it reads
// and writes the socket's descriptor directly, and what it needs next
// (want-read / want-write) is mapped by Socket and SocketEvents onto the
// FD_READ / FD_WRITE events the servers already wait for. The handshake
// runs inside the first receives and sends; code above the socket sees a
// socket that has nothing to read yet, or that takes no bytes yet.
//
// Every session: TLS 1.2 or 1.3, no compression, no renegotiation. The
// servers' sessions take TLS 1.2 suites with forward secrecy and AEAD
// ciphers only, in the server's order, and issue one session ticket; the
// client's keep the library's default suites and take no tickets.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace platform {

struct TlsContextFree {
  void operator()(ssl_ctx_st* context) const;
};
struct TlsSessionFree {
  void operator()(ssl_st* ssl) const;
};

enum class TlsRole { kServer, kClient };

class TlsContext {
 public:
  // The servers' context: a PEM certificate file (which may hold the chain
  // after the certificate) and its PEM private key, never encrypted (no
  // pass phrase is ever asked for). nullptr with error set when a file
  // cannot be read, the key is encrypted ("encrypted keys are not
  // supported") or it does not match the certificate.
  static std::unique_ptr<TlsContext> ForServer(const std::string& certificateFile, const std::string& keyFile,
                                               std::string& error);
  // The client's context: no certificate of its own, and the peer's
  // certificate is not checked (opportunistic encryption between servers).
  static std::unique_ptr<TlsContext> ForClient(std::string& error);

  TlsRole Role() const { return role_; }
  ssl_ctx_st* Native() const { return context_.get(); }

 private:
  TlsContext(ssl_ctx_st* context, TlsRole role) : context_(context), role_(role) {}
  std::unique_ptr<ssl_ctx_st, TlsContextFree> context_;
  TlsRole role_;
};

// Writes a self-signed certificate (valid ten years, for hostName) and its
// new private key as PEM files; false with error set on failure.
bool WriteSelfSignedCertificate(const std::string& hostName, const std::string& certificateFile,
                                const std::string& keyFile, std::string& error);

// Frees what the TLS library keeps for the calling thread. A thread that
// used TLS calls it as its last act: the library frees that state only when
// the thread has fully ended, and a process that exits meanwhile (its exit
// handlers tear the library down) would lose it as a leak.
void ReleaseThreadTlsState();

// One TLS session over a connected non-blocking descriptor. Used through
// Socket (Socket::StartTls); the descriptor stays the Socket's.
class TlsSession {
 public:
  // nullptr when OpenSSL cannot set up a session.
  static std::unique_ptr<TlsSession> Start(const TlsContext& context, int fd);

  // As recv / send: bytes (a write may take fewer than asked), 0 at the end
  // of the stream (read only), -1 with errno EAGAIN while the session waits
  // for the network, or -1 with errno ECONNABORTED when the session failed
  // (Error() tells why). A write that was refused for want of room must be
  // repeated with the same bytes (the queue does).
  long Read(void* buffer, size_t length);
  long Write(const void* data, size_t length);

  bool HandshakeDone() const;
  // Decrypted bytes held inside the session: readable without a socket event.
  bool HasBufferedInput() const;
  // What the last Read / Write waits for on the network.
  bool ReadWantsWrite() const { return readWantsWrite_; }
  bool WriteWantsRead() const { return writeWantsRead_; }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once the handshake is done.
  std::string Description() const;
  // Why the session failed; empty while it has not.
  const std::string& Error() const { return error_; }
  // Sends the close notification if it can at once (never waits).
  void Shutdown();

 private:
  explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
  long Finish(int result, bool reading);
  std::unique_ptr<ssl_st, TlsSessionFree> ssl_;
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace platform
