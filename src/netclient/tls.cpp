/*
 * Reduces OpenSSL's certificate verification codes to a few fixed phrases, and leaves codes
 * without a phrase to OpenSSL's own wording.
 */
#include "netclient/tls.h"

#include <openssl/x509_vfy.h>

namespace kestovan::netclient {

std::string CertificateProblem(long verify_result) {
  switch (verify_result) {
    // These six codes share one phrase: in each the chain does not end at an issuer the client
    // trusts, self-signed certificates included.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kHostNameMismatch;
    default:
      return X509_verify_cert_error_string(verify_result);
  }
}

}  // namespace kestovan::netclient
