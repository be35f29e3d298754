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
  auto member = [&r](std::string_view name, auto& field) {
    return pluginspec::LenientReader::Member{
        name, [&r, &field](const json::Value& v) { r.read(v, field); }};
  };
  r.record(*doc, "Query",
           {member("queryType", q.QueryType), member("serviceId", q.ServiceId),
            member("params", q.Params), member("fieldsFilter", q.FieldsFilter),
            member("emptyFields", q.EmptyFields)});
  if (r.failed()) return r.error();
  return q;
}

}  // namespace pluginclient
