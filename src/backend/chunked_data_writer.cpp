/*
 * Turns each frame or error of a chunked query into one protocol message and hands it to the write
 * callback. The mutex covers encoding, the record of sent keys and the write, so concurrent
 * callers cannot interleave messages or both send the first schema.
 */
#include "backend/chunked_data_writer.h"

namespace backend {

base::Error chunkedDataWriter::WriteFrame(const base::Context&, const std::string& refID, const std::string& frameID,
                                          const data::FramePtr& frame) {
  if (refID.empty()) return base::Error::New("missing refID identifier");
  if (frameID.empty()) return base::Error::New("missing frame identifier");
  if (!frame) return base::Error::New("frame can not be nil");
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites whatever ref id the frame had, so the encoded frame agrees with the message; the
  // caller's frame object is changed.
  frame->RefID = refID;
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(refID);
  msg.set_frameid(frameID);
  msg.set_status(200);
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  std::string key = refID + "-" + frameID;
  bool first = false;
  switch (format_) {
    case DataFrameFormat::ARROW: {
      auto encoded = frame->MarshalArrow();
      if (!encoded.ok()) return encoded.error();
      msg.set_frame(std::move(encoded).value());
      break;
    }
    case DataFrameFormat::JSON: {
      first = sent_.find(key) == sent_.end();
      auto encoded = data::FrameToJSON(*frame, first ? data::FrameIncludeAll : data::FrameIncludeDataOnly);
      if (!encoded.ok()) return encoded.error();
      msg.set_frame(std::move(encoded).value());
      break;
    }
    default:
      return base::Error::New("unsupported data frame format");
  }
  base::Error err = write_(msg);
  // An encoding failure returns before this point, so the next write of the key still includes the
  // schema. ARROW leaves first false and records nothing.
  if (first) sent_.insert(key);
  return err;
}

base::Error chunkedDataWriter::WriteError(const base::Context&, const std::string& refID, Status status,
                                          const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(refID);
  msg.set_status(status);
  if (err) msg.set_error(err.Message());
  return write_(msg);
}

}  // namespace backend
