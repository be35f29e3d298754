/*
 * Sends stream data as packets through a borrowed StreamPacketSender and names health and
 * admission enum values. Frames are encoded and JSON text is checked before sending, so a failure
 * there returns an error and no packet goes out.
 */
#include "backend/stream.h"

#include "backend/admission.h"
#include "backend/diagnostics.h"
#include "json/parse.h"

namespace backend {

base::Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  auto encoded = data::FrameToJSON(frame, include);
  if (!encoded.ok()) return encoded.error();
  return sender_->Send(StreamPacket{std::move(encoded).value()});
}

base::Error StreamSender::SendJSON(const std::string& bytes) {
  // Validate gives back an error, so a true result means the text was rejected.
  if (json::Validate(bytes)) return base::Error::New("invalid JSON data");
  return sender_->Send(StreamPacket{bytes});
}

// Sends the bytes unchecked; the caller vouches for their content.
base::Error StreamSender::SendBytes(const std::string& bytes) { return sender_->Send(StreamPacket{bytes}); }

std::string HealthStatusString(HealthStatus s) {
  switch (s) {
    case HealthStatus::UNKNOWN: return "UNKNOWN";
    case HealthStatus::OK: return "OK";
    case HealthStatus::ERROR: return "ERROR";
  }
  // Reached for a number outside the enumerators; a value of 7 gives "7".
  return std::to_string(static_cast<int>(s));
}

std::string AdmissionRequestOperationString(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::CREATE: return "CREATE";
    case AdmissionRequestOperation::UPDATE: return "UPDATE";
    case AdmissionRequestOperation::DELETE: return "DELETE";
  }
  return std::to_string(static_cast<int>(op));
}

}  // namespace backend
