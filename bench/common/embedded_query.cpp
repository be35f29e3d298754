/*
 * Runs one fixed query through a plugin instance in process and folds its possible failures into a
 * single bool.
 */
#include "common/embedded_query.h"

namespace benchsupport {

bool QueryHttpbinGet(pluginclient::Instance& instance, const base::Context& ctx) {
  backend::QueryDataRequest req;
  backend::DataQuery q;
  q.RefID = "A";
  q.JSON = R"({"serviceId":"httpbin","queryType":"get"})";
  req.Queries.push_back(q);
  auto r = instance.QueryData(ctx, &req);
  // The ok check comes first because the result may be dereferenced only on success.
  return r.ok() && !(*r)->Responses["A"].Error && (*r)->Responses["A"].Frames.size() == 1;
}

}  // namespace benchsupport
