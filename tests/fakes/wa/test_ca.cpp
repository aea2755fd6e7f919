/*
 * Makes throwaway certificates for TLS tests: a root, a server certificate for the local host
 * signed by it, and an unrelated root that did not sign it. They are built on the first
 * TestCA::get() and shared by later calls in the process, as PEM text and as files for code that
 * takes a path.
 */
#include "wa/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wa::fakes {

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// The context gives the extension code both certificates; X509_add_ext stores a copy, so the
// original is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it takes its own subject as issuer name, so the
// subject must be set first.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  X509* c = X509_new();
  // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour back tolerates a slightly slow clock.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  if (ca) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers all fields above, so it comes last.
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string certPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // The BIO owns the bytes, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string writeTemp(const std::string& name, const std::string& content) {
  char tmpl[] = "/tmp/wa-test-ca-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) std::abort();
  std::string path = std::string(dir) + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path) << content;
  return path;
}

TestCA make() {
  TestCA out;
  EVP_PKEY* caKey = newKey();
  X509* ca = makeCert(caKey, "Test Root", nullptr, nullptr, true, 1);
  EVP_PKEY* leafKey = newKey();
  X509* leaf = makeCert(leafKey, "127.0.0.1", ca, caKey, false, 2);
  EVP_PKEY* otherKey = newKey();
  X509* other = makeCert(otherKey, "Other Root", nullptr, nullptr, true, 3);
  out.caPem = certPem(ca);
  out.leafCertPem = certPem(leaf);
  out.leafKeyPem = keyPem(leafKey);
  out.caFile = writeTemp("ca.pem", out.caPem);
  out.otherCaFile = writeTemp("other.pem", certPem(other));
  X509_free(ca);
  X509_free(leaf);
  X509_free(other);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(otherKey);
  return out;
}

}  // namespace

const TestCA& TestCA::get() {
  // A local static is initialized once even when threads race.
  static const TestCA ca = make();
  return ca;
}

}  // namespace wa::fakes
