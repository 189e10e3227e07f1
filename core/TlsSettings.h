// The child's TLS contexts, made once at start from the tlscertificate and
// tlskey settings. Without a certificate the servers offer no TLS at all.
#pragma once

#include <string>

#include "platform/Tls.h"

namespace core {

// Reads the certificate and key (when configured) and sets up the client
// context. "" when all is well, else the start-up error to report.
std::string LoadTls();
// The servers' context; nullptr when no certificate is configured.
const platform::TlsContext* ServerTls();
// The SMTP client's context; nullptr until LoadTls (or when it failed).
const platform::TlsContext* ClientTls();

}  // namespace core
