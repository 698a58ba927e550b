// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made in memory at start-up.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "errs/errs.hpp"

namespace tamrix::sim {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The generated keys and certificates (EC P-256, SHA-256 signatures).
struct TlsMaterial {
  X509Ptr caCert;
  PKeyPtr caKey;
  X509Ptr serverCert;  // signed by caCert; SAN IP:127.0.0.1, DNS:localhost
  PKeyPtr serverKey;
  std::string caPEM;  // caCert in PEM form, for the client's trust file
};

// Makes a fresh CA and a server certificate signed by it, valid from an hour ago for 30 days.
errs::Result<TlsMaterial> GenerateTlsMaterial();

}  // namespace tamrix::sim
