// Turning exchanges into query answers: status classes, HTML detection,
// service error messages, framing with the JSON framer or a custom framer,
// post-processing, and error responses with their error source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/data.h"
#include "backend/httpclient/httpclient.h"
#include "experimental/status/source.h"
#include "sdk/pluginspec/pluginclient/customizations.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/errorhandler/errorhandler.h"

namespace pluginclient {

// An error response: one frame carrying the executed-query text, the
// message after the custom rules (and without known secrets), the source.
backend::DataResponse errorResponse(const base::Error& err, const std::string& executedQuery,
                                    const std::optional<status::Source>& source, const ClientCustomizations& cz,
                                    const errorhandler::Redactor& redact = {});

// "downstream" for the connector's downstream markers and downstream
// transport errors; nothing otherwise.
std::optional<status::Source> errorSourceFromErr(const base::Error& err);

// The source of a failed answer's status code.
status::Source statusCodeSource(int code);

// 200-299: an answer to frame.
bool IsSuccessStatus(int code);

// "401 Unauthorized: <message>", unless the message already begins with
// the status code.
std::string withStatusPrefix(const httpclient::Response& resp, std::string message);

bool isTokenError(std::string_view message);

// Content type text/html, or "<html" / "<!DOCTYPE html" in the body.
bool IsHtmlResponse(const httpclient::Response& resp, std::string_view body);

std::string applyCustomErrorMessage(const std::vector<ErrorMessageReplacement>& rules, const std::string& message);

data::Frames postProcessFrames(data::Frames frames, std::string_view executedQuery,
                               const std::vector<std::string>& fieldsFilter, bool emptyFields);

// The answer when the root selector selects nothing: one frame without
// fields or rows, with an info notice saying so.
data::FramePtr nothingSelectedFrame();

// Views of the caller's texts, which outlive the framing.
struct FramingInputs {
  std::string_view executedQuery;
  const pluginspec::Query* definition = nullptr;
  const backend::QueryDataRequest* request = nullptr;
  const Query* query = nullptr;
  const ClientCustomizations* customizations = nullptr;
  std::string_view contentType;  // the answer's, for parsingOptions.responseType "auto"
};
base::Result<data::Frames> framesFromResponse(const base::Context& ctx, std::string_view body,
                                              const FramingInputs& in);

// Conversions from the host's types to the macro expander's.
macros::TimeRange MacroTimeRange(const backend::TimeRange& tr);
std::optional<macros::User> MacroUser(const backend::PluginContext& pc);
std::optional<macros::User> MacroUser(const backend::QueryDataRequest& req);

}  // namespace pluginclient
