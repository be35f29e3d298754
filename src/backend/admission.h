// Admission control and object conversion: part of the model, served only
// when a handler is configured.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/plugin_context.h"
#include "json/value.h"

namespace backend {

struct GroupVersion {
  std::string Group;
  std::string Version;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
};

// The numbers are part of the contract: convert::FromProto casts the operation number of the
// protocol message straight to this type, without a range check. A number outside 0 to 2 therefore
// arrives here unchanged, so a switch over it needs a default case.
enum class AdmissionRequestOperation : int32_t { CREATE = 0, UPDATE = 1, DELETE = 2 };
std::string AdmissionRequestOperationString(AdmissionRequestOperation op);

struct AdmissionRequest {
  backend::PluginContext PluginContext;
  AdmissionRequestOperation Operation = AdmissionRequestOperation::CREATE;
  GroupVersionKind Kind;
  // Object bytes copied unchanged from the protocol message; nothing in the conversion parses
  // them.
  std::string ObjectBytes;
  std::string OldObjectBytes;
};

struct StatusResult {
  std::string Status;
  std::string Message;
  std::string Reason;
  int32_t Code = 0;
};

struct ValidationResponse {
  bool Allowed = false;
  // Left unset, the result field stays absent from the protocol message instead of being sent as
  // an empty status.
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
};

struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;
};

struct RawObject {
  std::string Raw;
  std::string ContentType;
};

struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  GroupVersion TargetVersion;
  std::vector<RawObject> Objects;
};

struct ConversionResponse {
  std::string UID;
  std::optional<StatusResult> Result;
  // ToProto sends these in vector order, each with its own content type.
  std::vector<RawObject> Objects;
};

struct QueryConversionResponse {
  std::vector<json::Value> Queries;  // any JSON-writable values
  std::optional<StatusResult> Result;
};

}  // namespace backend
