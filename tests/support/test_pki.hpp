/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text. make
 * creates both keys, completes and signs the authority first, then issues the server certificate
 * from it. The authority's private key is dropped when make returns, so a result cannot issue
 * further certificates. OpenSSL objects are held by unique_ptr aliases, which free them when a
 * failed check throws.
 */
#pragma once
// A throw-away certificate authority and server certificate, made at test time.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace halvane::testing {

struct TestPki {
  std::string ca_pem;    // trust this
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // and its key

  // A new CA and a certificate for `host` signed by it.
  static TestPki make(const std::string& host) {
    Key ca_key = new_key(), leaf_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Halvane Test CA", 1);
    // Issuer equal to subject, signed with its own key, makes this the self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be in place before the leaf is built: the leaf's "keyid" extension below copies this
    // identifier from the authority.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names, key and extensions; a later
    // change would invalidate it.
    sign(ca.get(), ca_key.get());

    Cert leaf = new_cert(leaf_key.get(), host, 2);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), leaf.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(ca.get(), leaf.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(ca.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host name against this entry, so `host` must be a DNS name, not an IP
    // address.
    add_ext(ca.get(), leaf.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
    add_ext(ca.get(), leaf.get(), NID_authority_key_identifier, "keyid");
    sign(leaf.get(), ca_key.get());

    return TestPki{pem(ca.get()), pem(leaf.get()), pem(leaf_key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
  }

  static Key new_key() {
    Key k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(k != nullptr, "key");
    return k;
  }

  static Cert new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    Cert x(X509_new(), &X509_free);
    // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
    check(x && X509_set_version(x.get(), 2), "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    // Valid from an hour ago until a day from now, which tolerates a slightly different clock.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    check(X509_set_pubkey(x.get(), key), "public key");
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return x;
  }

  // The context lets values such as "hash" and "keyid" be computed from the subject's or issuer's
  // certificate. For the root, both are the same object.
  static void add_ext(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // X509_sign returns the signature's length, or 0 on failure.
  static void sign(X509* x, EVP_PKEY* key) { check(X509_sign(x, key, EVP_sha256()) > 0, "sign"); }

  template <class F>
  static std::string to_pem(F write) {
    Bio b(BIO_new(BIO_s_mem()), &BIO_free);
    check(b && write(b.get()), "PEM");
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before `b` goes
    // away.
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  static std::string pem(X509* x) {
    return to_pem([&](BIO* b) { return PEM_write_bio_X509(b, x) == 1; });
  }
  static std::string pem(EVP_PKEY* k) {
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    return to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  }
};

}  // namespace halvane::testing
