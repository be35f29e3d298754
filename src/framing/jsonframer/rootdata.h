// The JSONata step of the root selection, as a value: the framer frames the
// result directly when writing and re-reading it would change nothing.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "json/document.h"
#include "json/value.h"

namespace jsonframer::detail {

// The selector evaluated over the document, with the errors of the root
// selection (compile, decode, evaluate); not yet encoded.
base::Result<json::Value> JsonataRootValue(std::string_view json, std::string_view selector,
                                           const base::Context* ctx);
// The same over a document already decoded.
base::Result<json::Value> JsonataRootOf(const json::Value& document, std::string_view selector,
                                        const base::Context* ctx);
// The same over a parsed document; a result that is not a part of it is
// kept in *composed.
base::Result<json::DocValue> JsonataRootOf(const json::Document& document, std::string_view selector,
                                           const base::Context* ctx, std::unique_ptr<json::Document>* composed);

}  // namespace jsonframer::detail
