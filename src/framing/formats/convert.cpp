/*
 * Settles which format an answer has, from a configured name or its Content-Type, and turns CSV,
 * TSV, NDJSON and XML into JSON text. ToJsonText hands each type to its own converter with the
 * options that apply to it, and passes a converter's error on unchanged.
 */
#include "framing/formats/convert.h"

#include "base/strings.h"
#include "framing/formats/ndjson.h"
#include "framing/formats/xml.h"

namespace formats {

std::optional<ResponseType> ResponseTypeNamed(std::string_view name, std::string_view contentType) {
  // Names match with exact letter case, and an explicit name wins over the Content-Type, which
  // only "auto" consults.
  if (name.empty() || name == "json") return ResponseType::Json;
  if (name == "csv") return ResponseType::Csv;
  if (name == "tsv") return ResponseType::Tsv;
  if (name == "ndjson") return ResponseType::Ndjson;
  if (name == "xml") return ResponseType::Xml;
  if (name == kResponseTypeAuto) return ResponseTypeOfContentType(contentType);
  return std::nullopt;
}

ResponseType ResponseTypeOfContentType(std::string_view contentType) {
  // Cuts off parameters: "Text/CSV; charset=utf-8" becomes "Text/CSV", which matches in any letter
  // case. Without a semicolon, find gives npos and the whole text stays.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  media = base::TrimASCIISpace(media);
  auto is = [&](std::string_view m) { return base::EqualFoldASCII(media, m); };
  if (is("text/csv") || is("application/csv")) return ResponseType::Csv;
  if (is("text/tab-separated-values")) return ResponseType::Tsv;
  if (is("application/x-ndjson") || is("application/ndjson") || is("application/jsonl") ||
      is("application/x-jsonlines") || is("application/jsonlines"))
    return ResponseType::Ndjson;
  // The size test wants something before the suffix: "application/atom+xml" is XML, a bare "+xml"
  // falls through to JSON.
  if (is("text/xml") || is("application/xml") ||
      (media.size() > 4 && base::EqualFoldASCII(media.substr(media.size() - 4), "+xml")))
    return ResponseType::Xml;
  return ResponseType::Json;
}

base::Result<Converted> ToJsonText(std::string_view body, ResponseType type, const ConvertOptions& o) {
  Converted c;
  switch (type) {
    case ResponseType::Csv:
    case ResponseType::Tsv: {
      CsvOptions csv;
      csv.delimiter = o.delimiter.value_or(type == ResponseType::Tsv ? '\t' : ',');
      csv.header = o.header;
      csv.comment = o.comment;
      csv.textColumns = o.textColumns;
      auto r = CsvToJson(body, csv);
      if (!r.ok()) return r.error();
      c.json = std::move(*r);
      return c;
    }
    case ResponseType::Ndjson: {
      NdjsonOptions nd{o.rootSelector, o.skipInvalidLines, o.context};
      auto r = NdjsonToJson(body, nd);
      if (!r.ok()) return r.error();
      c.json = std::move(r->json);
      c.skippedLines = r->skippedLines;
      // Tells the caller that the selector has already run on each line, so it must not be applied
      // again to the list.
      c.rootSelectorApplied = true;
      return c;
    }
    case ResponseType::Xml: {
      auto r = XmlToJson(body, XmlOptions{o.xmlRowPath});
      if (!r.ok()) return r.error();
      c.json = std::move(*r);
      return c;
    }
    case ResponseType::Json:
      break;
  }
  // JSON is copied through as it is, without validation.
  c.json = std::string(body);
  return c;
}

}  // namespace formats
