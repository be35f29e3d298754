// Differential fuzz target: the framer's two routes — rows read straight
// from the text and the general route through the document — must agree
// on every answer: both frame it to the same frames or both refuse it.
// The first byte picks the root selector (plain paths, the dot-path rule,
// and selectors that filter or project each element) and flattening; the
// rest is the answer. Inputs up to the run's -max_len (64 KiB and more) cross the
// size at which the framer streams by default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/frame.h"
#include "framing/jsonframer/route.h"

namespace {

std::string outcome(const base::Result<data::Frames>& r) {
  if (!r.ok()) return "error";
  auto text = data::MarshalJSON(*r);
  return text.ok() ? *text : "unencodable";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kSelectors[] = {
      "", "$", "$.rows", "rows", "data.items", "$.data",
      // Selectors that filter or project each element of the list.
      "rows[score > 0]", "$.rows[a]", R"($.rows.{"id": id, "n": n})", R"(rows[a = "x"].{"a": a, "s": sub})",
      "$.data.items[b].sub", R"(rows.$merge([$, {"k": 1}]))", "rows[0]", R"(rows.{"z": a * -1})"};
  jsonframer::FramerOptions o;
  o.RootSelector = kSelectors[data[0] % std::size(kSelectors)];
  o.FlattenLevels = (data[0] >> 4) & 3;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  bool streamed = false;
  jsonframer::detail::Route stream{0, &streamed};
  jsonframer::detail::Route general{SIZE_MAX, nullptr};
  auto a = jsonframer::detail::ToFramesRouted(text, o, stream);
  if (!streamed) return 0;  // the streamed route declined: nothing to compare
  auto b = jsonframer::detail::ToFramesRouted(text, o, general);
  if (outcome(a) != outcome(b)) __builtin_trap();
  return 0;
}
