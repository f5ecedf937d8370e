// The fact file: its fixed YAML header (written here), and reading it back through the front
// matter reader.
#include "memory/header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/clock.h"
#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "frontmatter/frontmatter.h"
#include "memory/memory.h"
#include "memory/store_files.h"
#include "paths/paths.h"

namespace kestovan::memory {

void appendYamlEntry(std::string& out, std::string_view indent, std::string_view key,
                     std::string_view value) {
  out += indent;
  out += key;
  out += ": ";
  out += frontmatter::Scalar(value);
  out += '\n';
}

std::string persistedType(std::string_view type, std::string_view scope) {
  std::string t = NormalizeType(type);
  if (NormalizeFactScope(scope) == kScopeGlobal) {
    return t == "user" || t == "feedback" ? t : "user";
  }
  return t == "project" || t == "reference" ? t : "project";
}

std::string render(std::string_view name, const Memory& m) {
  std::string out = "---\n";
  if (!m.ID.empty()) appendYamlEntry(out, "", "id", m.ID);
  if (m.Revision != 0) out += fmt::format("revision: {}\n", m.Revision);
  if (m.CreatedAt != base::Time{}) {
    appendYamlEntry(out, "", "created_at", base::FormatRfc3339(m.CreatedAt));
  }
  if (m.UpdatedAt != base::Time{}) {
    appendYamlEntry(out, "", "updated_at", base::FormatRfc3339(m.UpdatedAt));
  }
  appendYamlEntry(out, "", "name", name);
  std::string title = oneLine(m.Title);
  if (!title.empty()) appendYamlEntry(out, "", "title", title);
  appendYamlEntry(out, "", "description", oneLine(m.Description));
  out += "metadata:\n";
  std::string type = NormalizeType(m.Type);
  std::string persisted = persistedType(type, m.Scope);
  appendYamlEntry(out, "  ", "type", persisted);
  if (type != persisted) appendYamlEntry(out, "  ", "fact_type", type);
  appendYamlEntry(out, "  ", "scope", NormalizeFactScope(m.Scope));
  out += "---\n\n";
  out += base::TrimUnicodeSpace(m.Body);
  out += '\n';
  // A body's own CR LF (CR CR LF in the file it came from) survives the reader's CR LF rule.
  return frontmatter::StoredBytes(out);
}

namespace {

// readStoreBytes, also giving the file's status as the open handle saw it.
base::Result<std::string> readStoreBytesStat(const std::string& path, struct stat& st) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(base::ErrnoError("open " + path));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open {}: not a regular file", path));
  // Read straight into the text, sized by the status (one byte more, so that a file of that size
  // ends at the first read's short count or at the next read's end of file); grown while the file
  // gives more.
  std::string data;
  data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

}  // namespace

base::Result<std::string> readStoreBytes(const std::string& path) {
  struct stat st {};
  return readStoreBytesStat(path, st);
}

base::Result<std::string> readStoreFile(const std::string& path) {
  base::Result<std::string> data = readStoreBytes(path);
  if (!data) return data;
  return fileutil::encoding::DecodeToUTF8(*data);
}

namespace {

int64_t parseRevision(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  return v >= 1 ? v : 0;
}

base::Time parseTime(std::string_view text) {
  base::Result<base::Time> t = base::ParseRfc3339(text);
  return t ? *t : base::Time{};
}

std::string field(const frontmatter::Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Memory> loadMemory(const std::string& path) {
  struct stat st {};
  base::Result<std::string> bytes = readStoreBytesStat(path, st);
  if (!bytes) return std::nullopt;
  frontmatter::SplitResult split = frontmatter::Split(fileutil::encoding::DecodeToUTF8(*bytes));
  bytes->clear();
  const frontmatter::Fields& f = split.fields;
  Memory m;
  m.ID = field(f, "id");
  m.Revision = parseRevision(field(f, "revision"));
  m.CreatedAt = parseTime(field(f, "created_at"));
  m.UpdatedAt = parseTime(field(f, "updated_at"));
  std::string fact_type = base::ToLowerUnicode(base::TrimUnicodeSpace(field(f, "fact_type")));
  m.Type = isValidType(fact_type) ? fact_type : NormalizeType(field(f, "type"));
  std::string scope = base::ToLowerUnicode(base::TrimUnicodeSpace(field(f, "scope")));
  if (scope == kScopeGlobal || scope == kScopeProject) m.Scope = scope;
  m.Name = field(f, "name");
  m.Title = field(f, "title");
  m.Description = field(f, "description");
  {
    // Trimmed in place: the body is the largest part of a fact.
    const std::string_view body = base::TrimUnicodeSpace(split.body);
    const size_t from = static_cast<size_t>(body.data() - split.body.data());
    const size_t size = body.size();
    split.body.resize(from + size);
    split.body.erase(0, from);
    m.Body = std::move(split.body);
  }
  if (m.Name.empty()) {
    std::string base_name = paths::Base(path);
    if (base_name.ends_with(".md")) base_name.resize(base_name.size() - 3);
    m.Name = base_name;
  }
  if (m.ID.empty()) m.ID = legacyMemoryID(m.Name, legacyIdentityScope(field(f, "scope"), m.Type));
  if (m.Revision < 1) m.Revision = 1;
  // The modification time of the very file read (the open follows no link).
  if (m.CreatedAt == base::Time{} || m.UpdatedAt == base::Time{}) {
    base::Time mtime = mtimeOf(st);
    if (m.CreatedAt == base::Time{}) m.CreatedAt = mtime;
    if (m.UpdatedAt == base::Time{}) m.UpdatedAt = mtime;
  }
  return m;
}

}  // namespace kestovan::memory
