// Certificates for HTTPS fixtures, made with OpenSSL when a test runs.
//
//  TestCa   a throwaway certificate authority: CaFile() is the PEM file a client is told to
//           trust; Issue() signs server certificates for DNS names and IP addresses.
//  SelfSignedCertificate  a server certificate signed by its own key (trusted by nobody).
#pragma once

#include <string>
#include <vector>

#include "Sandbox.h"

namespace rztest {

// A server certificate and its private key as PEM files.
struct ServerCertificate {
  std::string CertFile;
  std::string KeyFile;
  bool Empty() const { return CertFile.empty(); }
};

class TestCa {
 public:
  TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CaFile() const { return caFile_; }
  // names: "localhost", "127.0.0.1", ... (each goes into the subject alternative names).
  // expired: valid until a day ago.
  ServerCertificate Issue(const std::vector<std::string>& names, bool expired = false);

 private:
  TempDir dir_;
  std::string caFile_;
  std::string caKeyFile_;
  int serial_ = 1;
};

// Written into dir; the names as for TestCa::Issue.
ServerCertificate SelfSignedCertificate(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names);

}  // namespace rztest
