/*
 * Answers which file extensions belong to a media type by searching a constant table held in
 * memory. The type given is first reduced to the form of the table's keys, then compared row by
 * row, and the matching row is copied out in sorted order. The table is built on first use and not
 * changed afterwards, so calls share no mutable state.
 */
#include "bot/mimetypes.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::bot {
namespace {

// The views point at string literals, which live as long as the program, so rows own no text.
struct mimeRow {
  std::string_view type;
  std::vector<std::string_view> extensions;
};

// Kept short per type on purpose: the first extension in sorted order names media files, so each
// list holds only the extensions a person expects for that type.
const std::vector<mimeRow>& mimeRows() {
  // Initialised once, on the first call, even when several threads arrive together. Keys must be
  // lower case and without parameters or they cannot match, and of two rows with the same key only
  // the first would be found. Adding an extension can rename files: ".jpe" for image/jpeg would
  // sort before ".jpeg" and become the first one.
  static const std::vector<mimeRow> rows = {
      {"application/epub+zip", {".epub"}},
      {"application/gzip", {".gz"}},
      {"application/javascript", {".js"}},
      {"application/json", {".json"}},
      {"application/msword", {".doc"}},
      {"application/ogg", {".ogg"}},
      {"application/pdf", {".pdf"}},
      {"application/postscript", {".eps", ".ps"}},
      {"application/rtf", {".rtf"}},
      {"application/vnd.ms-excel", {".xls"}},
      {"application/vnd.ms-powerpoint", {".ppt"}},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
      {"application/vnd.rar", {".rar"}},
      {"application/wasm", {".wasm"}},
      {"application/x-7z-compressed", {".7z"}},
      {"application/x-bzip2", {".bz2"}},
      {"application/x-gzip", {".gz"}},
      {"application/x-rar-compressed", {".rar"}},
      {"application/x-tar", {".tar"}},
      {"application/x-xz", {".xz"}},
      {"application/xml", {".xml"}},
      {"application/zip", {".zip"}},
      {"audio/aac", {".aac"}},
      {"audio/aiff", {".aif", ".aiff"}},
      {"audio/amr", {".amr"}},
      {"audio/basic", {".au", ".snd"}},
      {"audio/flac", {".flac"}},
      {"audio/midi", {".mid", ".midi"}},
      {"audio/mp4", {".m4a"}},
      {"audio/mpeg", {".mp3"}},
      {"audio/ogg", {".ogg", ".opus"}},
      {"audio/opus", {".opus"}},
      {"audio/wav", {".wav"}},
      {"audio/wave", {".wav"}},
      {"audio/webm", {".weba"}},
      {"audio/x-aiff", {".aif", ".aiff"}},
      {"audio/x-wav", {".wav"}},
      {"font/otf", {".otf"}},
      {"font/ttf", {".ttf"}},
      {"font/woff", {".woff"}},
      {"font/woff2", {".woff2"}},
      {"image/avif", {".avif"}},
      {"image/bmp", {".bmp"}},
      {"image/gif", {".gif"}},
      {"image/heic", {".heic"}},
      {"image/heif", {".heif"}},
      {"image/jpeg", {".jpeg", ".jpg"}},
      {"image/png", {".png"}},
      {"image/svg+xml", {".svg"}},
      {"image/tiff", {".tif", ".tiff"}},
      {"image/webp", {".webp"}},
      {"image/x-icon", {".ico"}},
      {"text/calendar", {".ics"}},
      {"text/css", {".css"}},
      {"text/csv", {".csv"}},
      {"text/html", {".htm", ".html"}},
      {"text/javascript", {".js", ".mjs"}},
      {"text/markdown", {".md"}},
      {"text/plain", {".txt"}},
      {"text/tab-separated-values", {".tsv"}},
      {"text/xml", {".xml"}},
      {"video/3gpp", {".3gp"}},
      {"video/avi", {".avi"}},
      {"video/mp4", {".mp4"}},
      {"video/mpeg", {".mpeg", ".mpg"}},
      {"video/ogg", {".ogv"}},
      {"video/quicktime", {".mov"}},
      {"video/webm", {".webm"}},
      {"video/x-matroska", {".mkv"}},
      {"video/x-msvideo", {".avi"}},
  };
  return rows;
}

}  // namespace

std::vector<std::string> extensionsByType(std::string_view media_type) {
  // Without a semicolon find gives npos and substr takes the whole text. "text/plain;
  // charset=utf-8" becomes "text/plain".
  std::string_view bare = media_type.substr(0, media_type.find(';'));
  // Trimming comes after the cut because a blank may stand before the semicolon: " AUDIO/MPEG ;
  // x=1" is cut to " AUDIO/MPEG " and ends as "audio/mpeg".
  const std::string key = base::ToLowerASCII(base::TrimUnicodeSpace(bare));
  const auto& rows = mimeRows();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const mimeRow& r) { return r.type == key; });
  // An empty type lands here as well, since no row has an empty key.
  if (it == rows.end()) return {};
  std::vector<std::string> out(it->extensions.begin(), it->extensions.end());
  // Sorting here keeps the promised order even if a row is written out of order. A prefix sorts
  // first, so ".htm" comes before ".html".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestovan::bot
