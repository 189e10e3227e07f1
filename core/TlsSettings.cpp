/*
 * Builds the client TLS context and, when a certificate is configured, the server one, all from
 * Settings, and keeps both in file-level owners. ServerTls and ClientTls only lend raw pointers,
 * which stay null until LoadTls has built that context.
 */
#include "core/TlsSettings.h"

#include <memory>

#include "core/Config.h"

namespace core {
namespace {

constexpr const char* kKeyWithoutCertificate = "TLSKey is set but TLSCertificate is not";
constexpr const char* kTlsErrorPrefix = "TLS: ";

std::unique_ptr<platform::TlsContext> serverContext;
std::unique_ptr<platform::TlsContext> clientContext;

}  // namespace

std::string LoadTls() {
  std::string error;
  clientContext = platform::TlsContext::ForClient(error);
  if (!clientContext) return kTlsErrorPrefix + error;
  const std::string& certificate = Settings.tlsCertificate;
  // A missing certificate is not an error and leaves the server context null, unless a key alone
  // was configured.
  if (certificate.empty()) return Settings.tlsKey.empty() ? std::string() : kKeyWithoutCertificate;
  // The key may sit in the certificate file itself.
  const std::string& key = Settings.tlsKey.empty() ? certificate : Settings.tlsKey;
  serverContext = platform::TlsContext::ForServer(certificate, key, error);
  return serverContext ? std::string() : kTlsErrorPrefix + error;
}

const platform::TlsContext* ServerTls() { return serverContext.get(); }
const platform::TlsContext* ClientTls() { return clientContext.get(); }

}  // namespace core
