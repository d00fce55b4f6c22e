/*
 * Makes X.509 certificates and keys with OpenSSL and writes each as a pair of PEM files. MakeCert
 * builds and signs one certificate, either self-signed or signed by an issuer, and Save writes the
 * pair as "<stem>.crt" and "<stem>.key". TestCa keeps only the paths of its CA pair, so every
 * Issue reads the CA certificate and key back from disk before signing a fresh server key. Any
 * OpenSSL failure becomes a std::runtime_error through Check.
 */
#include "TestCa.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace rztest {

namespace {

// Deleters let unique_ptr free OpenSSL objects on every path out, including when Check throws
// partway through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// No config database is attached, so the value must be a plain extension string. X509_add_ext
// stores its own copy, which is why the local extension is freed right after.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string AltNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    unsigned char buf[16];
    const bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    out += (out.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

// A certificate for the subject name; issuer/issuerKey null = self-signed.
CertPtr MakeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 int serial, bool ca, const std::vector<std::string>& names, bool expired) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means an X.509 v3 certificate, which the extensions
  // below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  const long day = 24 * 3600;
  // A normal certificate runs from an hour ago to seven days ahead. An expired one runs from 30
  // days ago to one day ago, so it is already past its end.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -30 * day : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 7 * day);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer, the certificate signs itself, so its issuer name equals its subject name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), signer, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // The subject key identifier is added before the authority key identifier, which is taken from
  // the signer. For a self-signed certificate, the signer is this same certificate.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ca) AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!names.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, AltNames(names));
  // Signs with the issuer's key when there is one, and otherwise with the certificate's own key.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "open");
  // Exactly one of cert or key is written: the certificate when cert is non-null, otherwise the
  // unencrypted private key.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "write");
}

template <typename T, typename Read>
T ReadPem(const std::string& path, Read read) {
  FILE* f = std::fopen(path.c_str(), "rb");
  Check(f != nullptr, "open");
  // `read` is a PEM_read_* function; its result goes straight into the owning pointer type T.
  T value(read(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  Check(value != nullptr, "read");
  return value;
}

ServerCertificate Save(const fs::path& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  ServerCertificate out{(dir / (stem + ".crt")).string(), (dir / (stem + ".key")).string()};
  WritePem(out.CertFile, cert, nullptr);
  WritePem(out.KeyFile, nullptr, key);
  return out;
}

}  // namespace

// The CA uses serial 1 and its files are "ca.crt" and "ca.key" in dir_.
TestCa::TestCa() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  CertPtr cert = MakeCert(key.get(), "Rizede Test CA", nullptr, nullptr, 1, true, {}, false);
  const ServerCertificate files = Save(dir_.Path(), "ca", cert.get(), key.get());
  caFile_ = files.CertFile;
  caKeyFile_ = files.KeyFile;
}

ServerCertificate TestCa::Issue(const std::vector<std::string>& names, bool expired) {
  auto caCert = ReadPem<CertPtr>(caFile_, PEM_read_X509);
  auto caKey = ReadPem<KeyPtr>(caKeyFile_, PEM_read_PrivateKey);
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  // serial_ starts at 1, so the first issued certificate gets serial 2 and files
  // "server2.crt"/"server2.key". Each call writes new files.
  const int serial = ++serial_;
  // The common name is the first name, or "server" when no names are given.
  CertPtr cert = MakeCert(key.get(), names.empty() ? "server" : names.front(), caCert.get(),
                          caKey.get(), serial, false, names, expired);
  return Save(dir_.Path(), "server" + std::to_string(serial), cert.get(), key.get());
}

// Always serial 1 with the stem "self", so a second call in the same folder overwrites the first
// pair.
ServerCertificate SelfSignedCertificate(const fs::path& dir, const std::vector<std::string>& names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  CertPtr cert = MakeCert(key.get(), names.empty() ? "server" : names.front(), nullptr, nullptr, 1,
                          false, names, false);
  return Save(dir, "self", cert.get(), key.get());
}

}  // namespace rztest
