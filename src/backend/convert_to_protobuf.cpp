/*
 * Writes the plugin's response types into protocol messages that the caller supplies. Query
 * responses are the involved case: each entry gets its frames encoded as Arrow or JSON, then its
 * error, status and error source, and the first failure ends the conversion with an error. The
 * other overloads copy field by field, and the admission and conversion responses share one helper
 * for their optional result.
 */
#include "backend/convert_to_protobuf.h"

#include <stdexcept>

#include "data/arrow/arrow_table.h"
#include "experimental/status/classify.h"

namespace backend::convert {

int WireStatus(const DataResponse& r) {
  Status s = r.Status;
  // This has to come before the test for 0: a response with an error but no status would otherwise
  // be sent as 200.
  if (r.Error && !s.IsValid()) s = status::StatusFromError(r.Error);
  if (s.IsValid()) return s;
  if (s == 0) return 200;
  return 0;
}

// Takes the response by non-const reference because missing ref ids are filled into its frames. On
// failure, out keeps the entries written so far, so the caller should use it only after an empty
// error.
base::Error ToProto(QueryDataResponse& resp, DataFrameFormat format, pluginv2::QueryDataResponse* out) {
  auto* responses = out->mutable_responses();
  for (auto& [refID, dr] : resp.Responses) {
    // Runs over all frames of the entry before any is encoded, so the encoders below can
    // dereference each frame and see its final ref id.
    for (auto& f : dr.Frames) {
      if (!f) return base::Error::New("frame can not be nil");
      if (f->RefID.empty()) f->RefID = refID;
    }
    pluginv2::DataResponse& pdr = (*responses)[refID];
    pdr.set_format(static_cast<pluginv2::DataFrameFormat>(format));
    switch (format) {
      case DataFrameFormat::ARROW: {
        // Each frame is written straight into its bytes field.
        for (const auto& f : dr.Frames)
          if (auto err = data::MarshalArrowTo(*f, *pdr.add_frames())) return err;
        break;
      }
      case DataFrameFormat::JSON:
        for (const auto& f : dr.Frames) {
          auto encoded = data::FrameToJSON(*f, data::FrameIncludeAll);
          if (!encoded.ok()) return encoded.error();
          pdr.add_frames(std::move(encoded).value());
        }
        break;
      // Reached even by an entry without frames, but not by a response without entries, which
      // succeeds with any format.
      default:
        return base::Error::New("unsupported data frame format");
    }
    // An error does not replace the frames: both are sent when the entry has both.
    if (dr.Error) pdr.set_error(dr.Error.Message());
    pdr.set_status(WireStatus(dr));
    pdr.set_errorsource(dr.ErrorSource);
  }
  return {};
}

void ToProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse* out) {
  // Maps by name, so the two enums need not share numbers. The throw comes before any field of out
  // is set.
  switch (r.Status) {
    case HealthStatus::UNKNOWN:
      out->set_status(pluginv2::CheckHealthResponse_HealthStatus_UNKNOWN);
      break;
    case HealthStatus::OK:
      out->set_status(pluginv2::CheckHealthResponse_HealthStatus_OK);
      break;
    case HealthStatus::ERROR:
      out->set_status(pluginv2::CheckHealthResponse_HealthStatus_ERROR);
      break;
    default:
      throw std::logic_error("unsupported protobuf health status type in sdk");
  }
  out->set_message(r.Message);
  out->set_jsondetails(r.JSONDetails);
}

void ToProto(const CallResourceResponse& r, pluginv2::CallResourceResponse* out) {
  out->set_code(r.Status);
  auto* headers = out->mutable_headers();
  for (const auto& [k, vs] : r.Headers) {
    // Indexing creates the entry, so a header without values is still sent, with an empty list.
    // Two values under one name become one entry with two values in the same order.
    auto& list = (*headers)[k];
    for (const auto& v : vs) list.add_values(v);
  }
  out->set_body(r.Body);
}

void ToProto(const SubscribeStreamResponse& r, pluginv2::SubscribeStreamResponse* out) {
  // The cast requires the numbers of both status enums to agree, unlike the health status, which
  // is mapped by name.
  out->set_status(static_cast<pluginv2::SubscribeStreamResponse_Status>(r.Status));
  // Without initial data the field is left untouched.
  if (r.InitialData) out->set_data(*r.InitialData);
}

void ToProto(const PublishStreamResponse& r, pluginv2::PublishStreamResponse* out) {
  out->set_status(static_cast<pluginv2::PublishStreamResponse_Status>(r.Status));
  out->set_data(r.Data);
}

void ToProto(const StreamPacket& p, pluginv2::StreamPacket* out) { out->set_data(p.Data); }

namespace {
void statusResult(const StatusResult& s, pluginv2::StatusResult* out) {
  out->set_status(s.Status);
  out->set_message(s.Message);
  out->set_reason(s.Reason);
  out->set_code(s.Code);
}
}  // namespace

void ToProto(const ValidationResponse& r, pluginv2::ValidationResponse* out) {
  out->set_allowed(r.Allowed);
  // Asking for the mutable result creates it, so this is done only when there is one; otherwise
  // the receiver would see an empty result as present.
  if (r.Result) statusResult(*r.Result, out->mutable_result());
  for (const auto& w : r.Warnings) out->add_warnings(w);
}

void ToProto(const MutationResponse& r, pluginv2::MutationResponse* out) {
  out->set_allowed(r.Allowed);
  if (r.Result) statusResult(*r.Result, out->mutable_result());
  for (const auto& w : r.Warnings) out->add_warnings(w);
  out->set_object_bytes(r.ObjectBytes);
}

void ToProto(const ConversionResponse& r, pluginv2::ConversionResponse* out) {
  out->set_uid(r.UID);
  if (r.Result) statusResult(*r.Result, out->mutable_result());
  for (const auto& o : r.Objects) {
    auto* po = out->add_objects();
    po->set_raw(o.Raw);
    po->set_content_type(o.ContentType);
  }
}

}  // namespace backend::convert
