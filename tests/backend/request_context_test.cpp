// The request values of a context: endpoint and plugin context are read
// back from the innermost setting, each independently of the other.
#include <gtest/gtest.h>

#include "backend/request_context.h"

using namespace backend;

TEST(RequestContext, EndpointAndPluginContextAreSetIndependently) {
  auto bg = base::Context::Background();
  EXPECT_TRUE(EndpointFromContext(bg).IsEmpty());
  EXPECT_EQ(PluginContextPtrFromContext(bg), nullptr);
  EXPECT_EQ(UserFromContext(bg), nullptr);
  EXPECT_EQ(PluginConfigFromContext(bg).PluginID, "");

  PluginContext pc;
  pc.PluginID = "first";
  pc.User = std::make_shared<User>(User{"ann", "Ann", "", ""});
  auto req = WithRequestContext(bg, EndpointQueryData, pc);
  pc.PluginID = "changed after storing";  // the context holds a copy
  EXPECT_EQ(PluginContextPtrFromContext(req)->PluginID, "first");

  // A later endpoint keeps the plugin context, a later plugin context keeps
  // the endpoint; the parent context is unchanged.
  auto ep = WithEndpoint(req, EndpointCheckHealth);
  EXPECT_EQ(EndpointFromContext(ep), EndpointCheckHealth);
  EXPECT_EQ(UserFromContext(ep)->Login, "ann");
  PluginContext other;
  other.PluginID = "second";
  auto both = WithPluginContext(ep, other);
  EXPECT_EQ(EndpointFromContext(both), EndpointCheckHealth);
  EXPECT_EQ(PluginConfigFromContext(both).PluginID, "second");
  EXPECT_EQ(UserFromContext(both), nullptr);
  EXPECT_EQ(EndpointFromContext(req), EndpointQueryData);

  // An endpoint alone carries no plugin context.
  auto only = WithEndpoint(bg, EndpointCallResource);
  EXPECT_EQ(EndpointFromContext(only), EndpointCallResource);
  EXPECT_EQ(PluginContextPtrFromContext(only), nullptr);
}
