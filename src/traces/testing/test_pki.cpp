/*
 * Builds a small certificate authority by running openssl commands in a fresh temporary directory.
 * The constructor makes both CAs first, then the extension files, then the server and client
 * certificates, because each signing step reads files left by the earlier ones. The destructor
 * deletes the directory, so paths handed out are good only while the object lives.
 */
#include "test_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pixtrand::traces::testing {
namespace {

void run(const std::string& dir, const std::string& command) {
  // The cd lets commands use bare file names. Each run overwrites openssl.log, which therefore
  // holds the output of the last command only.
  const std::string full = "cd '" + dir + "' && " + command + " >openssl.log 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

}  // namespace

TestPKI::TestPKI() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pixtrand-pki-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  run(dir_, key + "ca-key.pem");
  run(dir_, "openssl req -x509 -new -key ca-key.pem -days 2 -subj /CN=pixtrand-test-ca -out ca.pem");
  run(dir_, key + "other-ca-key.pem");
  run(dir_, "openssl req -x509 -new -key other-ca-key.pem -days 2 -subj /CN=other-ca -out other-ca.pem");
  // TLS clients match the host they dialled against these names, so a test server must be reached
  // by one of them.
  Write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n");
  Write("client.ext", "extendedKeyUsage=clientAuth\n");
  for (const std::string who : {"server", "client"}) {
    run(dir_, key + who + "-key.pem");
    run(dir_, "openssl req -new -key " + who + "-key.pem -subj /CN=" + who + " -out " + who + ".csr");
    run(dir_, "openssl x509 -req -in " + who +
                  ".csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile " + who + ".ext -out " +
                  who + ".pem");
  }
}

TestPKI::~TestPKI() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPKI::Write(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace pixtrand::traces::testing
