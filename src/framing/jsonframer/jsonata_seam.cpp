#include "framing/jsonframer/jsonata_seam.h"

namespace jsonframer::detail {

JsonataResult EvaluateJsonata(std::string_view, const json::Value&) {
  JsonataResult r;
  r.compileError = base::Error::New("the JSONata engine is not available in this build");
  return r;
}

}  // namespace jsonframer::detail
