// Merging a page's frames into the frames of the pages before it, by
// identity (frame name and shared labels, field name and labels) rather
// than by position: pages of a labelled series whose label sets differ
// keep every value under its own labels.
#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "sdk/pluginspec/pluginclient/pagination.h"

namespace pluginclient {

namespace {

constexpr size_t kNoMatch = static_cast<size_t>(-1);

std::string labelsKey(const data::Labels& labels) { return labels.ToJSON(); }

std::string fieldKey(const data::Field& f) {
  return f.Name + '\0' + (f.Labels ? labelsKey(*f.Labels) : std::string("{}"));
}

// A frame's identity: its name and the labels all of its labelled fields
// share (a frame per series has that series' labels; a wide frame of
// several series shares none).
std::string frameKey(const data::Frame& f) {
  std::optional<data::Labels> shared;
  for (const auto& field : f.Fields) {
    if (!field || !field->Labels || field->Labels->empty()) continue;
    if (!shared) {
      shared = *field->Labels;
      continue;
    }
    for (auto it = shared->begin(); it != shared->end();) {
      auto other = field->Labels->find(it->first);
      it = other == field->Labels->end() || other->second != it->second ? shared->erase(it) : std::next(it);
    }
  }
  return f.Name + '\0' + (shared ? labelsKey(*shared) : std::string("{}"));
}

// For each page key, the index of the accumulated item with the same key
// and the same occurrence among equal keys, or kNoMatch.
std::vector<size_t> matchKeys(const std::vector<std::string>& accumulated, const std::vector<std::string>& page) {
  std::map<std::string, std::vector<size_t>> where;
  for (size_t i = 0; i < accumulated.size(); ++i) where[accumulated[i]].push_back(i);
  std::map<std::string, size_t> seen;
  std::vector<size_t> out;
  out.reserve(page.size());
  for (const auto& key : page) {
    size_t n = seen[key]++;
    auto it = where.find(key);
    out.push_back(it != where.end() && n < it->second.size() ? it->second[n] : kNoMatch);
  }
  return out;
}

bool allNull(const data::Field& f) {
  for (size_t i = 0; i < f.Len(); ++i)
    if (!f.NilAt(i)) return false;
  return true;
}

// The type that holds the values of both fields.
data::FieldType widened(const data::Field& a, const data::Field& b) {
  data::FieldType at = a.Type(), bt = b.Type();
  if (at == bt) return at;
  if (data::NonNullableType(at) == data::NonNullableType(bt)) return data::NullableType(at);
  if (allNull(b)) return data::NullableType(at);
  if (allNull(a)) return data::NullableType(bt);
  if (data::IsNumeric(at) && data::IsNumeric(bt)) return data::FieldType::NullableFloat64;
  return data::FieldType::NullableString;
}

// A plain cell value as the value of the nullable twin type.
data::Value optionalOf(const data::Value& plain) {
  return std::visit(
      [](const auto& x) -> data::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || data::detail::IsOptional<T>::value) {
          return x;
        } else {
          return std::optional<T>(x);
        }
      },
      plain);
}

// f's rows, first `leadingNulls` nulls, in a field of the nullable type t
// with f's name, labels and config.
data::FieldPtr convertedField(const data::Field& f, data::FieldType t, size_t leadingNulls = 0) {
  data::FieldPtr out = data::NewFieldFromFieldType(t, leadingNulls);
  out->Name = f.Name;
  out->Labels = f.Labels;
  out->Config = f.Config;
  if (f.Type() == t) {
    out->AppendAll(&f);
    return out;
  }
  out->Grow(static_cast<long>(f.Len()));
  bool sameBase = data::NonNullableType(f.Type()) == data::NonNullableType(t);
  for (size_t i = 0; i < f.Len(); ++i) {
    auto [plain, present] = f.ConcreteAt(i);
    if (!present) {
      out->Append(data::NullValue(t));
    } else if (sameBase) {
      out->Append(optionalOf(plain));
    } else if (t == data::FieldType::NullableFloat64) {
      auto d = f.FloatAt(i);
      out->Append(d.ok() ? std::optional<double>(*d) : std::optional<double>());
    } else {
      out->Append(std::optional<std::string>(data::ValueToString(plain)));
    }
  }
  return out;
}

void appendField(data::FieldPtr& acc, const data::Field& page) {
  if (page.Len() == 0) return;
  data::FieldType t = widened(*acc, page);
  if (t != acc->Type()) acc = convertedField(*acc, t);
  if (page.Type() == t) {
    acc->AppendAll(&page);
  } else {
    acc->AppendAll(convertedField(page, t).get());
  }
}

void mergeFrame(data::Frame& acc, const data::Frame& page) {
  size_t before = acc.Rows();
  size_t added = page.Rows();
  std::vector<std::string> accKeys, pageKeys;
  for (const auto& f : acc.Fields) accKeys.push_back(fieldKey(*f));
  for (const auto& f : page.Fields) pageKeys.push_back(fieldKey(*f));
  std::vector<size_t> match = matchKeys(accKeys, pageKeys);
  std::vector<bool> matched(acc.Fields.size(), false);
  for (size_t j = 0; j < page.Fields.size(); ++j) {
    if (match[j] == kNoMatch) continue;
    matched[match[j]] = true;
    appendField(acc.Fields[match[j]], *page.Fields[j]);
  }
  // A field the page lacks gets nulls.
  for (size_t i = 0; i < acc.Fields.size() && added > 0; ++i) {
    if (matched[i]) continue;
    data::FieldPtr& f = acc.Fields[i];
    if (!f->Nullable()) f = convertedField(*f, data::NullableType(f->Type()));
    f->Extend(static_cast<long>(added));
  }
  // A field the page adds is null in the earlier rows.
  for (size_t j = 0; j < page.Fields.size(); ++j) {
    if (match[j] != kNoMatch) continue;
    const data::Field& f = *page.Fields[j];
    acc.Fields.push_back(convertedField(f, data::NullableType(f.Type()), before));
  }
}

}  // namespace

base::Result<data::Frames> appendFrames(data::Frames accumulated, const data::Frames& page) {
  // Frames that selected nothing hold no fields: they give way to data.
  auto hasFields = [](const data::FramePtr& f) { return f && !f->Fields.empty(); };
  bool pageHasData = std::any_of(page.begin(), page.end(), hasFields);
  if (pageHasData) std::erase_if(accumulated, [&](const data::FramePtr& f) { return !hasFields(f); });
  if (accumulated.empty()) return data::Frames(page);
  // Check first: a refused merge changes nothing.
  const data::Frames& earlier = accumulated;
  for (const data::Frames* frames : {&earlier, &page})
    for (size_t j = 0; j < frames->size(); ++j)
      if (hasFields((*frames)[j]))
        if (auto rows = (*frames)[j]->RowLen(); !rows.ok())
          return base::Errorf("frame %d of %s cannot be merged: %s", j,
                              frames == &page ? "the page" : "the earlier pages", rows.error().Message());
  std::vector<std::string> accKeys, pageKeys;
  std::vector<size_t> accIndex, pageIndex;  // positions of the frames with fields
  for (size_t i = 0; i < accumulated.size(); ++i)
    if (hasFields(accumulated[i])) {
      accKeys.push_back(frameKey(*accumulated[i]));
      accIndex.push_back(i);
    }
  for (size_t j = 0; j < page.size(); ++j)
    if (hasFields(page[j])) {
      pageKeys.push_back(frameKey(*page[j]));
      pageIndex.push_back(j);
    }
  std::vector<size_t> match = matchKeys(accKeys, pageKeys);
  for (size_t k = 0; k < pageIndex.size(); ++k) {
    const data::FramePtr& p = page[pageIndex[k]];
    if (match[k] == kNoMatch) {
      accumulated.push_back(p);  // a frame (a series, say) first seen on this page
    } else {
      mergeFrame(*accumulated[accIndex[match[k]]], *p);
    }
  }
  return accumulated;
}

}  // namespace pluginclient
