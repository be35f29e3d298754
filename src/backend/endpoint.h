// The name of the operation being served, kept in the request context.
#pragma once

#include <string>
#include <string_view>

namespace backend {

// Names an operation by a view of its text, without copying or allocating. The text must therefore
// outlive the Endpoint, which string literals do. Equality compares characters, not addresses, and
// a default-built value has an empty name, for which IsEmpty returns true.
class Endpoint {
 public:
  constexpr Endpoint() = default;
  constexpr explicit Endpoint(std::string_view name) : name_(name) {}
  constexpr std::string_view String() const { return name_; }
  constexpr bool IsEmpty() const { return name_.empty(); }
  friend constexpr bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  std::string_view name_;  // always one of the literals below
};

// Inline makes each constant one object across all translation units. Endpoint{"queryData"} built
// elsewhere still equals this one, since the text decides.
inline constexpr Endpoint EndpointQueryData{"queryData"};
inline constexpr Endpoint EndpointQueryChunkedData{"queryChunkedData"};
inline constexpr Endpoint EndpointCallResource{"callResource"};
inline constexpr Endpoint EndpointCollectMetrics{"collectMetrics"};
inline constexpr Endpoint EndpointCheckHealth{"checkHealth"};
inline constexpr Endpoint EndpointSubscribeStream{"subscribeStream"};
inline constexpr Endpoint EndpointPublishStream{"publishStream"};
inline constexpr Endpoint EndpointRunStream{"runStream"};
inline constexpr Endpoint EndpointValidateAdmission{"validateAdmission"};
inline constexpr Endpoint EndpointMutateAdmission{"mutateAdmission"};
inline constexpr Endpoint EndpointConvertObjects{"convertObjects"};

}  // namespace backend
