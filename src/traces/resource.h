// Resource: the attributes that identify the service producing the spans,
// sent once per export with every span of it.
//
// DefaultResource is what the tracing core knows by itself: service.name
// "unknown_service:<program>", the telemetry.sdk.* attributes, then the
// attributes of OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME (which win).
// MergeResources lets the second resource's attributes win and fails when
// both name different schema URLs. Value types; thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "traces/attribute.h"
#include "traces/env.h"

namespace pixtrand::traces {

// The OpenTelemetry semantic conventions the service's own attributes follow.
inline constexpr char kSemConvSchemaURL[] = "https://opentelemetry.io/schemas/1.37.0";

struct Resource {
  Attributes attributes{};
  std::string schema_url{};

  // The value of an attribute, or null.
  const AttributeValue* Find(std::string_view key) const;
  friend bool operator==(const Resource&, const Resource&) = default;
};

// The default resource; fails when OTEL_RESOURCE_ATTRIBUTES is malformed
// (an item without "=", an empty key, or a bad percent escape).
base::Result<Resource> DefaultResource(const Env& env);

// base's attributes overridden by overriding's; "conflicting schema URLs"
// when both carry different non-empty schema URLs.
base::Result<Resource> MergeResources(const Resource& base, const Resource& overriding);

}  // namespace pixtrand::traces
