// Compact text renderings of frames for table-driven tests.
#pragma once

#include <string>

#include "data/frame.h"

namespace framingtest {

// "name *float64 [1 null 3]": a field's name, item type and rows.
inline std::string FieldText(const data::Field& f) {
  std::string s = f.Name + " " + std::string(data::ItemTypeString(f.Type())) + " [";
  for (size_t i = 0; i < f.Len(); i++) {
    if (i) s += " ";
    if (f.NilAt(i)) {
      s += "null";
      continue;
    }
    auto [v, ok] = f.ConcreteAt(i);
    if (data::TypeOf(v) == data::FieldType::JSON) {
      s += std::get<data::RawJSON>(v).bytes;
    } else {
      s += data::ValueToString(v);
    }
  }
  return s + "]";
}

// Fields joined by " | ".
inline std::string FrameText(const data::Frame& f) {
  std::string s;
  for (const auto& field : f.Fields) {
    if (!s.empty()) s += " | ";
    s += FieldText(*field);
  }
  return s;
}

}  // namespace framingtest
