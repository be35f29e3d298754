/*
 * Guesses a content type by testing the start of the data against known signatures in a fixed
 * order, where the first match wins. HTML tags and the XML declaration may follow white space; the
 * other signatures are tied to fixed offsets. Data that matches none is binary if it holds a
 * control byte that text does not use, and plain text otherwise.
 */
#include <array>
#include <cstring>

#include "backend/resource/httpadapter/http.h"

namespace httpadapter {

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// "<TAG" case-insensitively after leading white space, followed by a space or '>'.
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte beyond the tag is needed for the terminator test: "<b>" matches "<B", while a bare
  // "<b" does not.
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(data[k]);
    unsigned char s = static_cast<unsigned char>(sig[k]);
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). This is done just where the signature
    // has a capital letter, since it would also alter other bytes, such as '1' (0x31) into 0x11.
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  return isTT(static_cast<unsigned char>(data[sig.size()]));
}

bool prefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// Masked signature: (data[i] & mask[i]) == pat[i] for the pattern's length.
bool masked(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS = false) {
  if (skipWS) {
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  // Checked after the white space is gone, so the loop below stays inside data. The mask must be
  // at least as long as the pattern.
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as they occur in
  // text. Bytes from 0x80 up do not count as binary either.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

using namespace std::string_view_literals;

}  // namespace

std::string DetectContentType(std::string_view data) {
  // The later checks, the binary scan included, see just these bytes.
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::array<std::string_view, 17> htmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : htmlTags)
    if (htmlSig(data, tag)) return "text/html; charset=utf-8";
  if (masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
  if (prefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (prefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (prefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  // The sv suffix keeps the full length of a literal with NUL bytes. A plain char pointer would
  // end at the first NUL, giving an empty prefix that matches all data.
  if (prefix(data, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (prefix(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (prefix(data, "BM")) return "image/bmp";
  if (prefix(data, "GIF87a") || prefix(data, "GIF89a")) return "image/gif";
  // The zero mask bytes skip the four-byte length after "RIFF", so a file of any size matches. The
  // pattern is zero there as well, because a masked-out byte compares as 0.
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (prefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (prefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The literal is split because 'A' is a hex digit and would otherwise be read as part of the
  // preceding \x00 escape. The AVI pattern below is split for the same reason.
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv))
    return "audio/aiff";
  if (prefix(data, "ID3")) return "audio/mpeg";
  if (prefix(data, "OggS\x00"sv)) return "application/ogg";
  if (prefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv))
    return "video/avi";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv))
    return "audio/wave";
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    // The box length is stored big-endian: bytes 00 00 00 18 give 24.
    uint32_t boxSize = (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
                       (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
    // The whole box must lie within the bytes looked at, so one longer than 512 is not examined.
    if (boxSize % 4 == 0 && data.size() >= boxSize) {
      // Brands are four bytes apart and compared by their first three, so "mp41" and "mp42" both
      // match. A box of 24 bytes is tested at offsets 8, 16 and 20.
      for (size_t st = 8; st + 3 <= boxSize && st + 3 <= data.size(); st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  if (prefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // This signature sits at offset 34, so 36 bytes are needed before it can be compared.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (prefix(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (prefix(data, "OTTO")) return "font/otf";
  if (prefix(data, "ttcf")) return "font/collection";
  if (prefix(data, "wOFF")) return "font/woff";
  if (prefix(data, "wOF2")) return "font/woff2";
  if (prefix(data, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (prefix(data, "PK\x03\x04"sv)) return "application/zip";
  if (prefix(data, "Rar!\x1A\x07\x00"sv) || prefix(data, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (prefix(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  // Empty data has no binary byte and comes out as plain text.
  for (unsigned char c : data)
    if (isBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace httpadapter
