#include "framing/jsonframer/framer.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "data/reshape.h"
#include "framing/jsonframer/element_rows.h"
#include "framing/jsonframer/jsonata_seam.h"
#include "framing/jsonframer/path_select.h"
#include "framing/jsonframer/rootdata.h"
#include "framing/jsonframer/route.h"
#include "framing/jsonframer/stream_rows.h"
#include "framing/jsonframer/time_columns.h"
#include "json/document.h"
#include "json/dotpath.h"
#include "json/parse.h"
#include "json/roundtrip.h"
#include "json/write.h"

namespace jsonframer {

namespace {

// A process-wide tally. Relaxed order is enough because no other data is published through it.
std::atomic<uint64_t> streamedCount{0};

gframer::FrameBuildOptions buildOptions(const FramerOptions& o) {
  gframer::FrameBuildOptions b;
  b.FrameName = o.FrameName;
  b.Columns = o.Columns;
  b.OverrideColumns = o.OverrideColumns;
  b.FlattenLevels = o.FlattenLevels;
  return b;
}

void setType(data::Frame& f, const char* type) {
  if (!f.Meta) f.Meta = std::make_shared<data::FrameMeta>();
  f.Meta->Type = type;
  f.Meta->TypeVersion = data::kFrameTypeVersion01;
}

bool hasTimeField(const data::Frame& f) {
  for (const auto& field : f.Fields)
    if (field && data::IsTime(field->Type())) return true;
  return false;
}

// Metadata for every framed frame; the format's single-frame type. A time
// series needs a time field: texts holding times are read as times, and a
// frame with none stays a table, with a notice that says so.
void finishFrame(data::Frame& f, const FramerOptions& o) {
  if (!f.Meta) f.Meta = std::make_shared<data::FrameMeta>();
  if (o.FrameFormat == "timeseries") {
    if (detail::DetectTimeFields(f, o.OverrideColumns)) {
      detail::TimeFieldsFirst(f);
      setType(f, data::kFrameTypeTimeSeriesWide);
    } else {
      f.Meta->Notices.push_back(data::Notice{data::NoticeSeverity::Warning, std::string(kNoTimeFieldNotice), "",
                                             data::InspectType::None});
    }
  } else if (o.FrameFormat == "numeric") {
    setType(f, data::kFrameTypeNumericLong);
  }
}

base::Result<data::FramePtr> frameFromValue(json::DocValue v, const FramerOptions& o) {
  auto frame = gframer::ToDataFrame(v, buildOptions(o));
  if (!frame.ok()) return frame.error();
  finishFrame(**frame, o);
  return *frame;
}

base::Result<data::FramePtr> toWideIfLong(data::FramePtr frame, const FramerOptions& o) {
  if (o.FrameFormat != "timeseries" || frame->TimeSeriesSchema().Type != data::TimeSeriesType::Long) return frame;
  return data::LongToWide(*frame, nullptr);
}

// Column extraction: one object per row with the selected values.
base::Result<std::string> extractColumns(std::string_view root, const FramerOptions& o) {
  json::Array rows;
  auto parsed = json::Parse(root);
  auto extractRow = [&](const json::Value& element) {
    json::Object row;
    std::string text;
    bool haveText = false;
    for (const auto& c : o.Columns) {
      json::Value cell;
      if (element.isArray() || element.isObject()) {
        if (!haveText) {
          text = json::Write(element).value_or("null");
          haveText = true;
        }
        json::PathResult r = json::GetPath(text, c.Selector);
        if (r.exists) {
          auto v = json::Parse(r.raw);
          if (v.ok()) cell = std::move(*v);
        }
      }
      row.set(c.Alias.empty() ? c.Selector : c.Alias, std::move(cell));
    }
    rows.push_back(json::Value(std::move(row)));
  };
  if (parsed.ok() && parsed->isArray()) {
    for (const auto& e : parsed->asArray()) extractRow(e);
  } else if (parsed.ok() && parsed->isObject()) {
    extractRow(*parsed);
  }
  auto text = json::Write(json::Value(std::move(rows)));
  if (!text.ok()) return base::Error::Join({text.error(), ErrInvalidJSON()});
  return std::move(*text);
}

// The shape step over the root.
base::Result<data::Frames> framesFromDoc(json::DocValue root, const FramerOptions& o, data::Frames* built) {
  if (root.isArray()) {
    bool allLists = true;
    for (size_t i = 0; i < root.size() && allLists; i++) allLists = root.at(i).isArray();
    if (allLists) {
      data::Frames frames;
      for (size_t i = 0; i < root.size(); i++) {
        auto frame = frameFromValue(root.at(i), o);
        if (!frame.ok()) {
          if (built) *built = frames;
          return frame.error();
        }
        auto wide = toWideIfLong(*frame, o);
        if (!wide.ok()) {
          if (built) *built = frames;
          return wide.error();
        }
        frames.push_back(*wide);
      }
      if (frames.size() > 1) {
        for (auto& f : frames) {
          if (o.FrameFormat == "timeseries" && hasTimeField(*f)) setType(*f, data::kFrameTypeTimeSeriesMulti);
          else if (o.FrameFormat == "numeric") setType(*f, data::kFrameTypeNumericMulti);
        }
      }
      return frames;
    }
    auto frame = frameFromValue(root, o);
    if (!frame.ok()) return frame.error();
    return data::Frames{*frame};
  }
  auto frame = frameFromValue(root, o);
  if (!frame.ok()) return frame.error();
  auto wide = toWideIfLong(*frame, o);
  if (!wide.ok()) return wide.error();
  return data::Frames{*wide};
}

// The same over a parsed document (or the error of parsing it).
base::Result<data::Frames> framesFromDoc(const base::Result<std::unique_ptr<json::Document>>& parsed,
                                         const FramerOptions& o, data::Frames* built) {
  if (!parsed.ok()) {
    return base::Error::Join(
        {base::Errorf("error while un-marshaling response. %s", parsed.error().Message()), ErrInvalidJSON()});
  }
  return framesFromDoc((*parsed)->root(), o, built);
}

// The same for a value the framing made (a selector's result).
base::Result<data::Frames> framesFromRoot(const base::Result<json::Value>& parsed, const FramerOptions& o,
                                          data::Frames* built) {
  if (!parsed.ok()) return framesFromDoc(parsed.error(), o, built);
  return framesFromDoc(json::Document::FromValue(*parsed), o, built);
}

// False when the dot-path rule certainly finds nothing: the root is an
// object and the path's first key, plain (no escape, wildcard or "#"), is
// none of its members' (whose keys hold no escapes). Saves the lookup a scan
// of the whole text before a JSONata selector.
bool dotPathMayFind(json::DocValue root, std::string_view path) {
  if (!root.isObject()) return true;
  std::string_view first = path.substr(0, path.find('.'));
  if (first.empty() || first == "#" || first.find_first_of("\\*?") != std::string_view::npos) return true;
  for (size_t i = 0; i < root.size(); i++)
    if (root.keyAt(i) == first || root.at(i).node()->keySource() != json::detail::DocNode::kBody) return true;
  return false;
}

// False when the dot-path rule certainly finds nothing in the text: its
// first key, plain, appears nowhere as a quoted key and the text has no
// escapes (through which a key could be spelt otherwise). Cheaper than the
// lookup's walk over the values.
bool textMayHoldKey(std::string_view json, std::string_view path) {
  std::string_view first = path.substr(0, path.find('.'));
  if (first.empty() || first == "#" || first.find_first_of("\\*?\"") != std::string_view::npos) return true;
  std::string quoted = "\"" + std::string(first) + "\"";
  if (memmem(json.data(), json.size(), quoted.data(), quoted.size())) return true;
  return memchr(json.data(), '\\', json.size()) != nullptr;
}

// The frame of a large list of rows read straight from the text, when the
// root selection allows it (see stream_rows.h, path_select.h and
// element_rows.h).
std::optional<data::FramePtr> streamedFrame(std::string_view json, const FramerOptions& o) {
  if (!o.Columns.empty() || o.FramerType == "jq") return std::nullopt;
  if (o.RootSelector.empty()) return detail::StreamRowsFrame(json, buildOptions(o));
  auto steps = detail::SelectorElementSteps(o.RootSelector);
  // The dot-path rule comes first; a top-level "$" member, the only one a
  // selector from "$" could name, rules the walk to the list out.
  if (!steps || !steps->fromRoot()) {
    std::optional<std::string_view> found;
    if (textMayHoldKey(json, o.RootSelector)) found = json::GetPathSlice(json, o.RootSelector);
    // Its value, read as a document of its own.
    if (found) return detail::DotPathRowsFrame(json, *found, buildOptions(o));
    if (!steps) return std::nullopt;
  }
  if (steps->plain()) return detail::SelectedRowsFrame(json, steps->path(), buildOptions(o));
  return detail::ElementRowsFrame(json, *steps, buildOptions(o), o.Context);
}

}  // namespace

uint64_t detail::StreamedFrames() { return streamedCount.load(std::memory_order_relaxed); }

base::Result<data::Frames> ToFrames(std::string_view json, const FramerOptions& o, data::Frames* built) {
  return detail::ToFramesRouted(json, o, detail::Route{}, built);
}

namespace {

base::Result<data::Frames> framesRouted(std::string_view json, const FramerOptions& o, const detail::Route& route,
                                        data::Frames* built) {
  if (route.streamed) *route.streamed = false;
  if (json::IsBlank(json)) {
    return base::Error::Join({base::Error::New("empty json received"), ErrInvalidJSON()});
  }
  if (json.size() >= route.streamThreshold) {
    if (auto frame = streamedFrame(json, o)) {
      if (route.streamed) *route.streamed = true;
      streamedCount.fetch_add(1, std::memory_order_relaxed);
      finishFrame(**frame, o);
      return data::Frames{*frame};
    }
  }
  auto invalid = [] {
    return base::Error::Join({base::Error::New("invalid json response received"), ErrInvalidJSON()});
  };
  const bool textRoot = o.FramerType == "jq" || !o.Columns.empty();
  if (!textRoot && o.RootSelector.empty()) {
    // The whole document is the root: one parse both checks and reads it.
    auto parsed = json::Document::Parse(json);
    if (!parsed.ok() && json::Validate(json)) return invalid();
    return framesFromDoc(parsed, o, built);
  }
  if (!textRoot) {
    // The document is decoded once, for the check, the dot path's quick
    // answer and JSONata.
    auto document = json::Document::Parse(json);
    // The lookup is safe on any text; on an invalid one its answer is
    // not used, as the check below fails either way.
    json::PathResult found;
    if (!document.ok() || dotPathMayFind((*document)->root(), o.RootSelector))
      found = json::GetPath(json, o.RootSelector);
    if (!found.exists) {
      if (!document.ok()) {
        if (json::Validate(json)) return invalid();
        auto root = detail::JsonataRootValue(json, o.RootSelector, o.Context);
        if (!root.ok()) return root.error();
        return framesFromRoot(root, o, built);
      }
      std::unique_ptr<json::Document> composed;
      auto root = detail::JsonataRootOf(**document, o.RootSelector, o.Context, &composed);
      if (!root.ok()) return root.error();
      // Framed as the value it reads back as once written; usually that is
      // the value itself, and the text step is skipped.
      if (json::SurvivesRoundTrip(*root)) return framesFromDoc(*root, o, built);
      std::string text;
      if (auto e = json::AppendDocValue(text, *root)) return base::Error::Join({ErrInvalidJSON(), e});
      composed.reset();
      return framesFromDoc(json::Document::Parse(text), o, built);
    }
    if (json::Validate(json)) return invalid();
    return framesFromDoc(json::Document::Parse(found.text()), o, built);
  }
  if (json::Validate(json)) return invalid();
  auto root = GetRootData(json, o.RootSelector, o.FramerType, o.Context);
  if (!root.ok()) return root.error();
  std::string text = std::move(*root);
  if (!o.Columns.empty()) {
    auto extracted = extractColumns(text, o);
    if (!extracted.ok()) return extracted.error();
    text = std::move(*extracted);
  }
  return framesFromDoc(json::Document::Parse(text), o, built);
}

}  // namespace

base::Result<data::Frames> detail::ToFramesRouted(std::string_view json, const FramerOptions& o, const Route& route,
                                                  data::Frames* built) {
  auto frames = framesRouted(json, o, route, built);
  if (frames.ok() && !o.ColumnOrder.empty())
    for (auto& f : *frames)
      if (f) detail::OrderFields(*f, o.ColumnOrder);
  return frames;
}

}  // namespace jsonframer
