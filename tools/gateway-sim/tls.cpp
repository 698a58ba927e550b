#include "tls.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tamrix::sim {

namespace {

// The most recent OpenSSL error as text, for messages.
std::string SslError(std::string_view what) {
  char buf[256] = "unknown error";
  // When the error queue is empty, the buffer keeps "unknown error". Longer messages are cut to
  // the buffer size.
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

errs::Result<void> AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is set so that "keyid:always" can copy the issuer's subject key identifier. For a
  // self-signed certificate the issuer is the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return errs::fail(errs::error::plain(SslError(std::string("extension ") + OBJ_nid2sn(nid))));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
  // succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return errs::fail(errs::error::plain(SslError("add extension")));
  return {};
}

errs::Result<PKeyPtr> NewKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return errs::fail(errs::error::plain(SslError("generate EC key")));
  return key;
}

// A certificate for `key` with subject common name `cn`, issued by `issuer` (itself when null),
// signed with `issuerKey`, with the given extensions.
errs::Result<X509Ptr> MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                               std::initializer_list<std::pair<int, const char*>> extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return errs::fail(errs::error::plain(SslError("X509_new")));
  // Versions count from zero, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // The serial is 64 random bits. With BN_RAND_TOP_ANY the top bit may be zero, so the number can
  // come out shorter.
  if (!serial || !BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return errs::fail(errs::error::plain(SslError("serial number")));
  }
  // The certificate is valid from one hour before now, which absorbs small clock differences, to
  // thirty days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tamrix gateway simulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!X509_set_pubkey(cert.get(), key)) return errs::fail(errs::error::plain(SslError("set public key")));
  // Extensions are added before signing because the signature covers them. TRY returns the first
  // failure.
  for (const auto& [nid, value] : extensions) TRY(AddExtension(cert.get(), signer, nid, value));
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) {
    return errs::fail(errs::error::plain(SslError("sign certificate")));
  }
  return cert;
}

errs::Result<std::string> ToPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return errs::fail(errs::error::plain(SslError("PEM")));
  char* data = nullptr;
  // data points into the BIO's memory, so it is copied into the string before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

errs::Result<TlsMaterial> GenerateTlsMaterial() {
  TlsMaterial m;
  TRY_ASSIGN(m.caKey, NewKey());
  TRY_ASSIGN(m.caCert, MakeCert(m.caKey.get(), "tamrix gateway simulator CA", nullptr, nullptr,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}}));
  TRY_ASSIGN(m.serverKey, NewKey());
  TRY_ASSIGN(m.serverCert, MakeCert(m.serverKey.get(), "127.0.0.1", m.caCert.get(), m.caKey.get(),
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"}}));
  // The server key and certificate stay as OpenSSL objects in m, and only the CA gets a PEM form.
  TRY_ASSIGN(m.caPEM, ToPEM(m.caCert.get()));
  return m;
}

}  // namespace tamrix::sim
