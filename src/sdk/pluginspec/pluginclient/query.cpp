/*
 * Decodes the query editor's JSON into a Query, reading plain members directly and interpreting
 * "live" afterwards because it has two accepted shapes.
 */
#include "sdk/pluginspec/pluginclient/query.h"

#include "json/parse.h"
#include "sdk/pluginspec/lenient.h"

namespace pluginclient {

base::Result<Query> DecodeQuery(std::string_view text) {
  Query q;
  if (json::IsBlank(text)) return q;
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  pluginspec::LenientReader r;
  json::Value live;
  r.record(*doc, "Query",
           {r.field("queryType", q.QueryType), r.field("serviceId", q.ServiceId),
            r.field("params", q.Params), r.field("fieldsFilter", q.FieldsFilter),
            r.field("emptyFields", q.EmptyFields), r.field("live", live)});
  if (r.failed()) return r.error();
  if (live.isBool()) {
    q.Live = live.asBool();
  } else if (live.isObject()) {
    // An object alone switches live on, even {}; without a string interval LiveInterval stays
    // empty. Other shapes leave Live false.
    q.Live = true;
    if (const json::Value* interval = live.find("interval"); interval && interval->isString())
      q.LiveInterval = interval->asString();
  }
  return q;
}

}  // namespace pluginclient
