// A throw-away certificate authority for TLS tests: a CA, a server
// certificate for localhost and 127.0.0.1, and a client certificate, all
// signed by the CA and written as PEM files into a temporary directory that
// the destructor removes. Made with the openssl command (EC P-256 keys).
// Used from one test thread.
#pragma once

#include <string>

namespace pixtrand::traces::testing {

class TestPKI {
 public:
  TestPKI();  // throws std::runtime_error when openssl fails
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& dir() const { return dir_; }
  std::string CACert() const { return dir_ + "/ca.pem"; }
  std::string ServerCert() const { return dir_ + "/server.pem"; }
  std::string ServerKey() const { return dir_ + "/server-key.pem"; }
  std::string ClientCert() const { return dir_ + "/client.pem"; }
  std::string ClientKey() const { return dir_ + "/client-key.pem"; }
  // A second, unrelated CA (its certificate only).
  std::string OtherCACert() const { return dir_ + "/other-ca.pem"; }
  // Writes a file into the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string dir_;
};

}  // namespace pixtrand::traces::testing
