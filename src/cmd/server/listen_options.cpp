/*
 * Turns the server configuration and the environment's overrides into the options the listener is
 * started with. The two helpers write through a reference to a field that already holds its
 * default, and only once the value has passed, so an unset, empty or refused variable leaves the
 * field as it was. The overrides are read one after another and the first bad one ends the build
 * with its error.
 */
#include "cmd/server/listen_options.h"

#include <charconv>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/workers.h"

namespace pixtrand::cmd::server {
namespace {

base::Status durationFromEnv(const EnvLookup& env, const char* name, base::Duration& out) {
  const char* value = env(name);
  if (value == nullptr || *value == '\0') return base::Ok();
  auto d = base::ParseDuration(value);
  if (!d) return base::Fail(base::Error::Wrap(std::string("invalid ") + name, d.error()));
  // ParseDuration accepts "0s" and "-1s", so the sign has to be checked here.
  if (*d <= base::Duration::zero()) {
    return base::Fail(std::string("invalid ") + name + ": " + value + " is not above zero");
  }
  out = *d;
  return base::Ok();
}

base::Status threadsFromEnv(const EnvLookup& env, const char* name, int& out) {
  const char* value = env(name);
  if (value == nullptr || *value == '\0') return base::Ok();
  const std::string_view text(value);
  int n = 0;
  // from_chars skips no leading blanks and reports a number too large for int through err. It
  // stops quietly at the first character that is no digit: "8x" gives 8 with end at the x, which
  // only the comparison with the end of the text catches.
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size() || n < 2) {
    return base::Fail(std::string("invalid ") + name + ": " + base::Quote(text) +
                      " is not a whole number of at least 2");
  }
  out = n;
  return base::Ok();
}

}  // namespace

base::Result<api::ListenOptions> ListenOptionsFromConfig(const config::ServerConfig& cfg,
                                                         const EnvLookup& env) {
  api::ListenOptions o;
  o.server.addr = cfg.Addr;
  o.certificate_file = cfg.CertificateFile;
  o.key_file = cfg.KeyFile;
  // Checked only when a certificate is served.
  o.min_tls_version = cfg.MinTLSVersion.ToTLSConstant();
  // Read at the time of the call, so the worker-thread count must be set before this runs, as run
  // in server_cmd.cpp does.
  o.server.io_threads = base::WorkerThreads();
  o.server.runs_inline = api::NeverBlocks;
  if (auto st = durationFromEnv(env, "PIXTRAND_IDLE_TIMEOUT", o.server.idle_timeout); !st)
    return base::Fail(st.error());
  if (auto st = durationFromEnv(env, "PIXTRAND_BODY_READ_TIMEOUT", o.server.body_read_timeout); !st) {
    return base::Fail(st.error());
  }
  if (auto st = durationFromEnv(env, "PIXTRAND_WRITE_TIMEOUT", o.server.write_timeout); !st) {
    return base::Fail(st.error());
  }
  if (auto st = threadsFromEnv(env, "PIXTRAND_MAX_SERVER_THREADS", o.server.max_threads); !st) {
    return base::Fail(st.error());
  }
  return o;
}

}  // namespace pixtrand::cmd::server
