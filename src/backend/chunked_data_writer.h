// The writer a chunked-data handler streams its frames through.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "backend/data.h"
#include "pluginv2/backend.pb.h"

namespace backend {

// Whole messages are sent one at a time under the writer's lock. A frame
// key (refID-frameID) written for the first time carries schema and data in
// the JSON format, later writes of the same key data only.
class chunkedDataWriter final : public ChunkedDataWriter {
 public:
  using WriteFunc = std::function<base::Error(const pluginv2::QueryChunkedDataResponse&)>;
  chunkedDataWriter(DataFrameFormat format, WriteFunc write) : format_(format), write_(std::move(write)) {}

  base::Error WriteFrame(const base::Context& ctx, const std::string& refID, const std::string& frameID,
                         const data::FramePtr& frame) override;
  base::Error WriteError(const base::Context& ctx, const std::string& refID, Status status,
                         const base::Error& err) override;

 private:
  std::mutex mu_;
  std::set<std::string> sent_;
  DataFrameFormat format_;
  WriteFunc write_;
};

}  // namespace backend
