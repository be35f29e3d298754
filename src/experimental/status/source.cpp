/*
 * Marks errors with a source, searches their trees for one, and keeps a changeable source per
 * request in a context. InitSource has to run first; WithSource then changes the cell in place
 * instead of returning a new context, and SourceFromContext reads that same cell.
 */
#include "experimental/status/source.h"

namespace status {

namespace {
// The cell lives in the context entry itself (one allocation); an entry is
// only ever made fresh, so moving one gives a fresh cell.
struct sourceSlot {
  sourceSlot() = default;
  sourceSlot(sourceSlot&&) noexcept {}
  // mutable allows the cell to be set through a const slot.
  mutable SourceCell cell;
};
const base::ContextKey<sourceSlot> kSourceCtxKey{"status.sourceCtxKey"};
}

base::Error ErrorWithSource(const base::Error& err, const Source& source) {
  if (!err) return err;
  return err.WithSource(source.Raw());
}
base::Error DownstreamError(const base::Error& err) { return ErrorWithSource(err, SourceDownstream); }
base::Error PluginError(const base::Error& err) { return ErrorWithSource(err, SourcePlugin); }

Source SourceOf(const base::Error& err) { return Source(err.Source()); }

bool HasSource(const base::Error& err, const Source& source) {
  if (!err) return false;
  // Each node's own source is compared, so an outer source does not hide a different one further
  // in.
  if (err.OwnSource() == source.Raw()) return true;
  for (const auto& c : err.Causes())
    if (HasSource(c, source)) return true;
  return false;
}

base::Context InitSource(const base::Context& ctx) {
  return ctx.WithValue(kSourceCtxKey, sourceSlot());
}

base::Error WithSource(const base::Context& ctx, const Source& source) {
  auto* cell = ctx.Value(kSourceCtxKey);
  if (!cell) return base::Error::New("the provided context does not have a status source");
  // Set keeps just one bit, so a source other than downstream is read back as plugin.
  cell->cell.Set(source);
  return {};
}

Source SourceFromContext(const base::Context& ctx) {
  auto* cell = ctx.Value(kSourceCtxKey);
  if (!cell) return SourcePlugin;
  return cell->cell.Get();
}

}  // namespace status
