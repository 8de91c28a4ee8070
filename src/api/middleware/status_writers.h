// The two reply writers that remember the status a handler sent:
// loggingResponseWriter (used by RequestLogger) and
// statusRecordingResponseWriter (used by RequestMetrics). They behave alike:
// - Header() is the wrapped writer's header map;
// - WriteHeader(status) records status if nothing was recorded yet and always
//   passes it on;
// - Write(bytes) records 200 if nothing was recorded yet, then passes the
//   bytes on and returns the wrapped writer's result;
// - Flush() and Reset() are passed on.
// The first recording wins, so a status written after the body has started
// does not change the record. Status() is 0 until the handler writes a status
// or a body. One writer per request, used by one task at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/http/response_writer.h"
#include "base/error.h"

namespace pixtrand::api::middleware {

class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& wrapped) : wrapped_(wrapped) {}
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  api::Header& Header() override { return wrapped_.Header(); }
  void WriteHeader(int status) override {
    record(status);
    wrapped_.WriteHeader(status);
  }
  base::Result<std::size_t> Write(std::string_view data) override;
  void Flush() override { wrapped_.Flush(); }
  // Passed on; the record stays as it was (the logger and the metrics report
  // what the handler wrote).
  bool Reset() override { return wrapped_.Reset(); }

  // The recorded status; 0 while the handler wrote nothing.
  int Status() const { return status_; }

 protected:
  // Forgets the record, for a writer that reports the reply as sent.
  void forget() {
    recorded_ = false;
    status_ = 0;
  }

 private:
  void record(int status) {
    if (recorded_) return;
    recorded_ = true;
    status_ = status;
  }

  ResponseWriter& wrapped_;
  bool recorded_ = false;  // the once-guard
  int status_ = 0;
};

class loggingResponseWriter final : public StatusRecorder {
 public:
  using StatusRecorder::StatusRecorder;
};

class statusRecordingResponseWriter final : public StatusRecorder {
 public:
  using StatusRecorder::StatusRecorder;
};

}  // namespace pixtrand::api::middleware
