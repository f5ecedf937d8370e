// Plain words for a peer certificate that TLS verification refused, shared by the transport and
// the stream dialer so that both name the reason the same way.
#pragma once

#include <string>

namespace kestovan::netclient {

// The reason behind an X.509 verification result (OpenSSL's X509_V_ERR_* code): "certificate
// signed by unknown authority", "certificate has expired", "certificate is not yet valid",
// "certificate is not valid for this host name", else OpenSSL's own text.
std::string CertificateProblem(long verify_result);

// The reason a certificate was refused for not naming the host.
inline constexpr const char* kHostNameMismatch = "certificate is not valid for this host name";

}  // namespace kestovan::netclient
