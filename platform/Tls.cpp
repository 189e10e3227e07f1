/*
 * Builds OpenSSL contexts for the server and client roles, and runs each connection as a session
 * that reaches its socket descriptor through a custom BIO built on send and recv. NewContext sets
 * the limits both roles share, and ForServer then loads a certificate chain and an unencrypted key
 * into the server context. Start binds a new SSL object to the descriptor and sets the accept or
 * connect state from the context's role. Read and Write pass each library result through Finish,
 * which turns it into a recv/send-style return with errno, records which direction the call waits
 * on and latches failure. OpenSslError drains the thread's error queue, so most entry points clear
 * the queue before calling the library. A separate routine generates a self-signed P-256
 * certificate and its key as PEM files.
 */
#include "platform/Tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace platform {
namespace {

// Deleters for unique_ptr, each calling the library's matching free function.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct MethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

constexpr long kSelfSignedDays = 3650;

// The reason of the oldest queued OpenSSL error, or fallback; the queue is
// emptied.
std::string OpenSslError(const char* fallback) {
  // ERR_get_error removes the oldest code, and the text is cut to fit the 256-byte buffer.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

// The descriptor's own BIO: recv / send with MSG_NOSIGNAL, so that a peer
// that has gone never raises SIGPIPE, and EAGAIN becomes a retry.
int DescriptorOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Retry flags are cleared first so that a flag left over from an earlier call cannot make a real
// error look like a would-block; send is repeated after EINTR.
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = ::send(DescriptorOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // The retry flag makes SSL_get_error report WANT_WRITE instead of SYSCALL, which Finish turns
  // into EAGAIN.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// A recv result of 0 (the peer closed) is passed on without a retry flag, so the library sees the
// end of the stream.
int BioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t received;
  do {
    received = ::recv(DescriptorOf(bio), buffer, static_cast<size_t>(length), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

// Only a flush is reported as done, because each write has already gone to the socket; every other
// control gets 0. No destroy callback is set, so freeing the BIO never closes the descriptor.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// call_once creates the method once, even with concurrent first callers. If BIO_meth_new fails,
// the pointer stays null for good, and Start then returns nullptr on every call.
BIO_METHOD* DescriptorMethod() {
  static std::unique_ptr<BIO_METHOD, MethodFree> method;
  static std::once_flag once;
  std::call_once(once, [] {
    // BIO_get_new_index gives an unused type number, combined here with the source/sink flag.
    method.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kest descriptor"));
    if (!method) return;
    BIO_meth_set_write(method.get(), BioWrite);
    BIO_meth_set_read(method.get(), BioRead);
    BIO_meth_set_ctrl(method.get(), BioControl);
  });
  return method.get();
}

// TLS 1.2 suites of the servers: forward secrecy (ECDHE) and AEAD
// ciphers only, the widely used "intermediate" profile without its
// finite-field DHE suites; taken in this order, not the client's. TLS 1.3
// keeps the library's suites, all of which qualify.
constexpr const char* kServerTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A key file is never asked for a pass phrase: at a terminal the library
// would prompt for one, and a server started unattended would wait for
// ever. An encrypted key fails to load instead, and says so.
int RefusePassPhrase(char*, int, int, void* asked) {
  // Returning 0 tells the library that no pass phrase is available. The flag lets ReadPrivateKey
  // tell an encrypted key from a malformed file, and it is set only when a flag is passed in.
  if (asked) *static_cast<bool*>(asked) = true;
  return 0;
}

SSL_CTX* NewContext(TlsRole role) {
  // Returns nullptr if the library cannot allocate the context; the caller reads the reason from
  // the error queue.
  SSL_CTX* context = SSL_CTX_new(role == TlsRole::kServer ? TLS_server_method() : TLS_client_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF, a peer that closes without a close notification ends the
  // stream as a clean close instead of a protocol error.
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return a short count as send does. A moving write buffer allows a
  // refused write to be repeated from a different address, provided the bytes are the same.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Neither role checks the peer's certificate.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (role == TlsRole::kClient) {
    // Tickets are refused because the client keeps no sessions to resume.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    return context;
  }
  // One session ticket, sent right after the client's Finished: besides
  // letting a client resume, it is the server's answer to that last
  // handshake message. Without it a client that leaves Nagle's algorithm
  // on holds its first command until the delayed ACK, some 40 ms a session.
  SSL_CTX_set_num_tickets(context, 1);
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // This fails only when no suite in the list is usable. The context is then freed here, so
  // ForServer sees nullptr.
  if (SSL_CTX_set_cipher_list(context, kServerTls12Suites) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// The private key of a PEM file; error says why there is none.
std::unique_ptr<EVP_PKEY, KeyFree> ReadPrivateKey(const std::string& keyFile, std::string& error) {
  // Fails when, for example, the file is missing or cannot be read.
  std::unique_ptr<BIO, BioFree> in(BIO_new_file(keyFile.c_str(), "r"));
  if (!in) {
    error = "cannot read the key file " + keyFile + ": " + OpenSslError("cannot open it");
    return nullptr;
  }
  bool askedForPassPhrase = false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, RefusePassPhrase, &askedForPassPhrase));
  if (key) return key;
  error = askedForPassPhrase ? "the key file " + keyFile + " is encrypted: encrypted keys are not supported"
                             : "cannot read the key file " + keyFile + ": " + OpenSslError("not a PEM private key");
  // The encrypted-key path leaves library errors queued; clearing them keeps them out of later
  // reports on this thread.
  ERR_clear_error();
  return nullptr;
}

}  // namespace

// Defined here so that the header needs only forward declarations of the OpenSSL structs.
void TlsContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }
void TlsSessionFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

// ------------------------------------------------------------ TlsContext

std::unique_ptr<TlsContext> TlsContext::ForServer(const std::string& certificateFile, const std::string& keyFile,
                                                  std::string& error) {
  // Only errors raised by this call should reach OpenSslError.
  ERR_clear_error();
  // The wrapper takes ownership even of a null context, and Native() is then checked. Every later
  // return of nullptr frees the context through the unique_ptr.
  std::unique_ptr<TlsContext> context(new TlsContext(NewContext(TlsRole::kServer), TlsRole::kServer));
  if (!context->Native()) {
    error = OpenSslError("cannot set up TLS");
    return nullptr;
  }
  // No userdata is given, so RefusePassPhrase only declines, and loading the chain never prompts
  // either.
  SSL_CTX_set_default_passwd_cb(context->Native(), RefusePassPhrase);
  if (SSL_CTX_use_certificate_chain_file(context->Native(), certificateFile.c_str()) != 1) {
    error = "cannot read the certificate file " + certificateFile + ": " + OpenSslError("not a PEM certificate");
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key = ReadPrivateKey(keyFile, error);
  if (!key) return nullptr;
  // Checked apart from loading, so that a key of another certificate is
  // called that and not an unreadable file.
  if (X509_check_private_key(SSL_CTX_get0_certificate(context->Native()), key.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context->Native(), key.get()) != 1) {
    // A mismatch and a failure to install the key both get this message, since the key has already
    // been read successfully.
    error = "the key file " + keyFile + " does not match the certificate " + certificateFile;
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

std::unique_ptr<TlsContext> TlsContext::ForClient(std::string& error) {
  ERR_clear_error();
  std::unique_ptr<TlsContext> context(new TlsContext(NewContext(TlsRole::kClient), TlsRole::kClient));
  if (!context->Native()) {
    error = OpenSslError("cannot set up TLS");
    return nullptr;
  }
  return context;
}

// ------------------------------------------------------------ TlsSession

std::unique_ptr<TlsSession> TlsSession::Start(const TlsContext& context, int fd) {
  // Clears errors left by earlier calls on this thread before setting up the session.
  ERR_clear_error();
  BIO_METHOD* method = DescriptorMethod();
  if (!method) return nullptr;
  std::unique_ptr<TlsSession> session(new TlsSession(SSL_new(context.Native())));
  // SSL_new returned null; the wrapper is freed on return.
  if (!session->ssl_) return nullptr;
  BIO* bio = BIO_new(method);
  // If the BIO cannot be made, returning frees the SSL object along with the session.
  if (!bio) return nullptr;
  // The descriptor is stored as an integer in the BIO's data pointer, and DescriptorOf casts it
  // back.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The library refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  // One BIO serves both directions; SSL_free frees it once.
  SSL_set_bio(session->ssl_.get(), bio, bio);  // the session owns it now
  // The handshake then runs inside the first Read or Write, as server or as client.
  if (context.Role() == TlsRole::kServer)
    SSL_set_accept_state(session->ssl_.get());
  else
    SSL_set_connect_state(session->ssl_.get());
  return session;
}

// Example: SSL_write returns -1 with WANT_READ during a handshake. Finish sets writeWantsRead_,
// clears nothing else, sets errno to EAGAIN and returns -1, so the caller waits for the socket to
// become readable. A success clears only its own direction's flag.
long TlsSession::Finish(int result, bool reading) {
  if (result > 0) {
    (reading ? readWantsWrite_ : writeWantsRead_) = false;
    return result;
  }
  int code = SSL_get_error(ssl_.get(), result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      if (!reading) writeWantsRead_ = true;
      if (reading) readWantsWrite_ = false;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      if (reading) readWantsWrite_ = true;
      if (!reading) writeWantsRead_ = false;
      errno = EAGAIN;
      return -1;
    // The peer sent its close notification, which is reported as recv reports the end of a stream.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return 0;
    case SSL_ERROR_SYSCALL:
      // SYSCALL with an empty error queue is a socket-level failure. A nonzero errno gives -1 with
      // that errno. A zero errno gives 0 for a read and -1 with ECONNRESET for a write. Either way
      // failed_ latches, so later calls return ECONNABORTED.
      if (ERR_peek_error() == 0) {
        int saved = errno;
        error_ = saved ? "connection error" : "connection ended";
        failed_ = true;
        errno = saved ? saved : ECONNRESET;
        return reading && saved == 0 ? 0 : -1;
      }
      [[fallthrough]];
    // Any other outcome stores the library's reason for Error() and reports ECONNABORTED.
    default:
      error_ = OpenSslError("protocol error");
      failed_ = true;
      errno = ECONNABORTED;
      return -1;
  }
}

long TlsSession::Read(void* buffer, size_t length) {
  if (failed_) {
    errno = ECONNABORTED;
    return -1;
  }
  ERR_clear_error();
  // SSL_read takes an int, so a 3 GiB request reads at most INT_MAX bytes, a short count like
  // recv's.
  int wanted = static_cast<int>(length > INT_MAX ? INT_MAX : length);
  return Finish(SSL_read(ssl_.get(), buffer, wanted), true);
}

long TlsSession::Write(const void* data, size_t length) {
  if (failed_) {
    errno = ECONNABORTED;
    return -1;
  }
  // Nothing to send gives 0 at once, without calling SSL_write.
  if (length == 0) return 0;
  ERR_clear_error();
  int wanted = static_cast<int>(length > INT_MAX ? INT_MAX : length);
  return Finish(SSL_write(ssl_.get(), data, wanted), false);
}

bool TlsSession::HandshakeDone() const { return SSL_is_init_finished(ssl_.get()) == 1; }

// SSL_pending counts decrypted bytes already taken from the socket, so no readiness event will
// announce them.
bool TlsSession::HasBufferedInput() const { return !failed_ && SSL_pending(ssl_.get()) > 0; }

std::string TlsSession::Description() const {
  // Before the handshake ends, no version or cipher has been agreed.
  if (!HandshakeDone()) return {};
  return std::string(SSL_get_version(ssl_.get())) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get()));
}

void TlsSession::Shutdown() {
  // No close notification is sent on a failed session or one whose handshake has not finished.
  if (failed_ || !HandshakeDone()) return;
  ERR_clear_error();
  // A single attempt whose result is ignored: a non-blocking BIO that cannot write simply drops
  // the notification.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

// ------------------------------------------------------ self-signed files

void ReleaseThreadTlsState() { OPENSSL_thread_stop(); }

bool WriteSelfSignedCertificate(const std::string& hostName, const std::string& certificateFile,
                                const std::string& keyFile, std::string& error) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  if (!key || !certificate) {
    error = OpenSslError("cannot make a key");
    return false;
  }
  X509* x = certificate.get();
  // Version value 2 is X.509 v3, which the subject alternative name extension needs.
  X509_set_version(x, 2);
  unsigned char serial[16];
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_new(), BN_free);
  // 16 random bytes give a 128-bit serial number.
  if (!number || RAND_bytes(serial, sizeof serial) != 1 || !BN_bin2bn(serial, sizeof serial, number.get())) {
    error = OpenSslError("cannot make a serial number");
    return false;
  }
  // Bit 127 is the top bit of the 16 big-endian bytes; clearing it keeps the DER integer from
  // reading as negative.
  BN_clear_bit(number.get(), 127);  // positive
  BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x));
  // Valid from now; the end is 3650 × 24 × 3600 = 315,360,000 seconds later.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), kSelfSignedDays * 24 * 3600);
  X509_set_pubkey(x, key.get());
  // The issuer is set to the subject, as the certificate signs itself.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hostName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  // The host name also goes into a DNS subject alternative name, for clients that match names
  // there.
  std::string altName = "DNS:" + hostName;
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altName.c_str()));
  if (!extension || X509_add_ext(x, extension.get(), -1) != 1 || X509_sign(x, key.get(), EVP_sha256()) == 0) {
    error = OpenSslError("cannot sign the certificate");
    return false;
  }
  // The key is readable by its owner only, from the moment it exists.
  int keyFd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (keyFd < 0) {
    error = "cannot write " + keyFile;
    return false;
  }
  ::fchmod(keyFd, 0600);
  // With BIO_CLOSE the BIO owns the descriptor and closes it when freed. If BIO_new_fd fails, the
  // descriptor is closed here instead.
  std::unique_ptr<BIO, BioFree> keyOut(BIO_new_fd(keyFd, BIO_CLOSE));
  if (!keyOut) ::close(keyFd);
  // The key is written with no cipher, because ForServer refuses encrypted keys.
  if (!keyOut || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "cannot write " + keyFile + ": " + OpenSslError("write failed");
    return false;
  }
  // The certificate file is created with the process's default mode.
  std::unique_ptr<BIO, BioFree> certificateOut(BIO_new_file(certificateFile.c_str(), "w"));
  if (!certificateOut || PEM_write_bio_X509(certificateOut.get(), x) != 1) {
    error = "cannot write " + certificateFile + ": " + OpenSslError("write failed");
    return false;
  }
  return true;
}

}  // namespace platform
