// kestctl tls selfsigned: a certificate and key for a first start with TLS.
// An operator replaces them with ones a certificate authority signed.
#include <cstdio>
#include <string>

#include "platform/Files.h"
#include "platform/Tls.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

constexpr const char* kDefaultCertificateFile = "kest-cert.pem";
constexpr const char* kDefaultKeyFile = "kest-key.pem";

int SelfSigned(const Arguments& arguments) {
  if (arguments.empty() || arguments.size() == 2 || arguments.size() > 3) return kExitUsage;
  std::string host(arguments[0]);
  std::string certificate = arguments.size() == 3 ? std::string(arguments[1]) : kDefaultCertificateFile;
  std::string key = arguments.size() == 3 ? std::string(arguments[2]) : kDefaultKeyFile;
  if (host.empty() || host.find_first_of(" /\r\n") != std::string::npos) {
    std::fprintf(stderr, "kestctl: not a host name: %s\n", host.c_str());
    return kExitFailure;
  }
  // Never over a key that may be the real one.
  for (const std::string& file : {certificate, key}) {
    if (platform::FileExists(file)) {
      std::fprintf(stderr, "kestctl: %s exists; remove it first\n", file.c_str());
      return kExitFailure;
    }
  }
  std::string error;
  if (!platform::WriteSelfSignedCertificate(host, certificate, key, error)) {
    std::fprintf(stderr, "kestctl: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("wrote %s and %s (self-signed for %s); add to kest.cfg:\ntlscertificate %s\ntlskey %s\n",
              certificate.c_str(), key.c_str(), host.c_str(), certificate.c_str(), key.c_str());
  return kExitOk;
}

const VerbRegistration kTlsVerbs{
    {"tls", "selfsigned", "HOSTNAME [CERTFILE KEYFILE]",
     "write a self-signed certificate and key (kest-cert.pem, kest-key.pem) for a first start", SelfSigned},
};

}  // namespace
}  // namespace kestctl
