/*
 * Checks ListenOptionsFromConfig without touching the process environment: envOf stands in for the
 * lookup with a map. One test covers the copied configuration fields, the defaults and a TLS
 * version that is not known; the other runs a table in which each row sets a single variable and
 * expects either a changed field or an error text.
 */
#include "cmd/server/listen_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/http/request.h"
#include "base/workers.h"

namespace pixtrand::cmd::server {
namespace {

using namespace std::chrono_literals;

// The lambda holds its own copy of the map, because the pointers it returns point into that map's
// strings. They stay valid while the lookup lives, which covers the whole call even when the
// lookup is a temporary.
EnvLookup envOf(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ListenOptions, FromTheConfigurationAndTheDefaults) {
  config::ServerConfig cfg;
  cfg.Addr = "127.0.0.1:8081";
  cfg.CertificateFile = "cert.pem";
  cfg.KeyFile = "key.pem";
  cfg.MinTLSVersion = config::TLSVersion("1.3");
  auto o = ListenOptionsFromConfig(cfg, envOf({}));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->server.addr, "127.0.0.1:8081");
  EXPECT_EQ(o->certificate_file, "cert.pem");
  EXPECT_EQ(o->key_file, "key.pem");
  // 0x0304 is the protocol number of TLS 1.3.
  EXPECT_EQ(o->min_tls_version.value(), 0x0304);
  EXPECT_EQ(o->server.io_threads, base::WorkerThreads());
  // With no override the field stays 0; the builder does not work out a thread count itself.
  EXPECT_EQ(o->server.max_threads, 0);
  EXPECT_EQ(o->server.read_header_timeout, 3s);
  EXPECT_EQ(o->server.idle_timeout, 120s);
  EXPECT_EQ(o->server.body_read_timeout, 30s);
  EXPECT_EQ(o->server.write_timeout, 60s);
  ASSERT_TRUE(o->server.runs_inline);
  EXPECT_TRUE(o->server.runs_inline(api::Request("GET", "/healthz")));
  EXPECT_FALSE(o->server.runs_inline(api::Request("GET", "/render?url=http://x/")));

  // An unknown TLS version is kept as the reason, for the listener to report
  // when it serves a certificate (and to ignore when it does not).
  cfg.MinTLSVersion = config::TLSVersion("1.4");
  o = ListenOptionsFromConfig(cfg, envOf({}));
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->min_tls_version);
  EXPECT_EQ(o->min_tls_version.error().Message(), "unknown TLS version: 1.4");
}

TEST(ListenOptions, EnvironmentOverrides) {
  // A row with an empty error must set check, since calling an empty std::function throws. Rows
  // that expect an error leave it null and never reach the call.
  struct Case {
    std::string name, value;
    std::string error;  // empty: accepted
    std::function<void(const api::ListenOptions&)> check = nullptr;
  };
  const Case cases[] = {
      {"PIXTRAND_IDLE_TIMEOUT", "5s", "", [](const auto& o) { EXPECT_EQ(o.server.idle_timeout, 5s); }},
      {"PIXTRAND_BODY_READ_TIMEOUT", "1m30s", "",
       [](const auto& o) { EXPECT_EQ(o.server.body_read_timeout, 90s); }},
      {"PIXTRAND_WRITE_TIMEOUT", "250ms", "",
       [](const auto& o) { EXPECT_EQ(o.server.write_timeout, 250ms); }},
      {"PIXTRAND_MAX_SERVER_THREADS", "8", "", [](const auto& o) { EXPECT_EQ(o.server.max_threads, 8); }},
      {"PIXTRAND_IDLE_TIMEOUT", "", "", [](const auto& o) { EXPECT_EQ(o.server.idle_timeout, 120s); }},
      {"PIXTRAND_IDLE_TIMEOUT", "5", "invalid PIXTRAND_IDLE_TIMEOUT: "},
      {"PIXTRAND_WRITE_TIMEOUT", "0s", "invalid PIXTRAND_WRITE_TIMEOUT: 0s is not above zero"},
      {"PIXTRAND_BODY_READ_TIMEOUT", "-1s", "invalid PIXTRAND_BODY_READ_TIMEOUT: -1s is not above zero"},
      {"PIXTRAND_MAX_SERVER_THREADS", "1",
       "invalid PIXTRAND_MAX_SERVER_THREADS: \"1\" is not a whole number of at least 2"},
      {"PIXTRAND_MAX_SERVER_THREADS", "8x",
       "invalid PIXTRAND_MAX_SERVER_THREADS: \"8x\" is not a whole number of at least 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto o = ListenOptionsFromConfig(config::ServerConfig{}, envOf({{c.name, c.value}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      // Only the start is compared, so the row for "5" can leave out the reason that ParseDuration
      // adds after the variable's name.
      EXPECT_TRUE(o.error().Message().starts_with(c.error)) << o.error().Message();
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    c.check(*o);
  }
}

}  // namespace
}  // namespace pixtrand::cmd::server
