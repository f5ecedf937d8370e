// Storing, listing, loading and removing crash reports, and turning raw signal stacks into them.
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/unicode.h"
#include "crashreport/crashreport.h"
#include "crashreport/signal_stack.h"
#include "fileutil/atomic.h"

namespace kestovan::crashreport {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMessage = "[cli panic]\n\nUnhandled CLI panic.";
constexpr std::string_view kErrorMessage = "Unhandled CLI panic.";
constexpr size_t kKeep = 10;

// Writing and pruning take turns within the process.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The entries of dir; ec is set when the folder cannot be read (a failure part-way keeps what was
// read before it).
std::vector<fs::directory_entry> entries(const std::string& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

const RE2& storedName() {
  static const RE2 re(R"re(^[0-9]{20}-[0-9]+-[0-9a-f]{16}\.json$)re");
  return re;
}

// The report in a folder entry that is a regular file (links are not followed), or none when it
// cannot be read, does not parse or is not valid.
std::optional<Report> readStored(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.symlink_status(ec).type() != fs::file_type::regular) return std::nullopt;
  auto data = fileutil::ReadFile(entry.path().string());
  if (!data) return std::nullopt;
  auto json = base::ParseJsonKeepNumbers(*data);
  if (!json) return std::nullopt;
  auto report = Report::FromJson(*json);
  if (!report || !valid(*report)) return std::nullopt;
  return *report;
}

// The 10 newest valid reports stay; every other file of the folder is left as it is.
void prune(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> all = entries(dir, ec);
  if (ec) return;
  std::vector<std::string> candidates;
  for (const fs::directory_entry& entry : all) {
    const std::string name = entry.path().filename().string();
    if (!RE2::FullMatch(name, storedName())) continue;
    if (readStored(entry)) candidates.push_back(entry.path().string());
  }
  std::sort(candidates.begin(), candidates.end());
  for (size_t i = 0; i + kKeep < candidates.size(); ++i) {
    std::error_code ignored;
    fs::remove(candidates[i], ignored);
  }
}

struct WriteName {
  int64_t unix_nanos = 0;
  int64_t pid = 0;
  // 16 hex digits; drawn from the random source when empty.
  std::string digits;
  // Fail with EEXIST rather than replace a file of the same name.
  bool create_only = false;
};

base::Error write(std::string_view home, const Report& report, WriteName name) {
  const std::string dir = ReportDir(home);
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) return err;
  const std::string data = base::CompactJson(sanitizeReport(report).ToJson());
  if (name.digits.empty()) {
    auto digits = base::RandomHex(8);
    if (!digits) return digits.error();
    name.digits = *digits;
  }
  const std::string path =
      fmt::format("{}/{:020d}-{}-{}.json", dir, name.unix_nanos, name.pid, name.digits);
  std::lock_guard lock(writeLock());
  base::Error err = name.create_only
                        ? fileutil::AtomicCreateFile(path, data, 0600)
                        : fileutil::AtomicWriteFile(base::Background(), path, data, 0600);
  if (err) return err;
  prune(dir);
  return {};
}

Report captured(std::string_view version, std::string error_type, std::string stack,
                base::Time at) {
  Report r;
  r.Kind = "crash";
  r.Version = std::string(version);
  r.OS = std::string(base::HostOS());
  r.Arch = std::string(base::HostArch());
  r.Message = std::string(kMessage);
  r.SchemaVersion = 2;
  r.Source = "cli";
  r.Label = "panic";
  r.ErrorType = std::move(error_type);
  r.ErrorMessage = std::string(kErrorMessage);
  r.Stack = std::move(stack);
  r.OccurredAt = base::FormatRfc3339(at);
  return r;
}

// A signal handler could only leave a raw stack (signal_stack.h); here it becomes a report like any
// other, named by the crash's own time and process, and the raw file goes. Its 16 digits come
// from the raw content rather than the random source, and the report is created, never replaced:
// two processes listing at once then make the same file once instead of two copies.
// A raw file that does not read back whole is left alone: it may be one a crashing process is
// writing at this very moment, and nothing can be told from it until it is complete.
void convertSignalStacks(std::string_view home, const std::vector<fs::directory_entry>& all) {
  for (const fs::directory_entry& entry : all) {
    int64_t pid = 0;
    if (!IsSignalStackName(entry.path().filename().string(), &pid)) continue;
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() != fs::file_type::regular) continue;
    auto data = fileutil::ReadFile(entry.path().string());
    if (!data) continue;
    std::optional<SignalStack> raw = ParseSignalStack(*data);
    if (!raw) continue;
    const base::Time at{std::chrono::duration_cast<base::Time::duration>(
        std::chrono::nanoseconds(raw->unix_nanos))};
    Report report = captured(raw->version, raw->signal, raw->frames, at);
    base::Error err = write(home, report,
                            WriteName{.unix_nanos = raw->unix_nanos,
                                      .pid = pid,
                                      .digits = base::Sha256Hex(*data, 8),
                                      .create_only = true});
    if (err && base::ErrnoOf(err) != EEXIST) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

}  // namespace

std::string ReportDir(std::string_view home) {
  return (fs::path(std::string(home)) / std::string(kReportFolder)).string();
}

base::Json DeviceInfo::ToJson() const {
  base::Json j = base::Json::object();
  if (!OSVersion.empty()) j["osVersion"] = OSVersion;
  if (!CPU.empty()) j["cpu"] = CPU;
  j["cores"] = Cores;
  if (RAMGb != 0) j["ramGb"] = RAMGb;
  return j;
}

base::Json Report::ToJson() const {
  base::Json j = base::Json::object();
  j["kind"] = Kind;
  j["version"] = Version;
  j["os"] = OS;
  j["arch"] = Arch;
  j["message"] = Message;
  if (Device) j["device"] = Device->ToJson();
  if (SchemaVersion != 0) j["schemaVersion"] = SchemaVersion;
  if (!Source.empty()) j["source"] = Source;
  if (!Label.empty()) j["label"] = Label;
  if (!ErrorType.empty()) j["errorType"] = ErrorType;
  if (!ErrorMessage.empty()) j["errorMessage"] = ErrorMessage;
  if (!Stack.empty()) j["stack"] = Stack;
  if (!TopFrame.empty()) j["topFrame"] = TopFrame;
  if (!FingerprintHint.empty()) j["fingerprintHint"] = FingerprintHint;
  if (!Channel.empty()) j["channel"] = Channel;
  if (!OccurredAt.empty()) j["occurredAt"] = OccurredAt;
  return j;
}

base::Result<Report> Report::FromJson(const base::Json& v) {
  namespace jd = base::jsondecode;
  Report r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "Go value", "crashreport.Report"));
  struct StringField {
    std::string_view key;
    std::string* out;
  };
  const StringField fields[] = {
      {"kind", &r.Kind},
      {"version", &r.Version},
      {"os", &r.OS},
      {"arch", &r.Arch},
      {"message", &r.Message},
      {"source", &r.Source},
      {"label", &r.Label},
      {"errorType", &r.ErrorType},
      {"errorMessage", &r.ErrorMessage},
      {"stack", &r.Stack},
      {"topFrame", &r.TopFrame},
      {"occurredAt", &r.OccurredAt},
      {"fingerprintHint", &r.FingerprintHint},
      {"channel", &r.Channel},
  };
  for (const StringField& f : fields) {
    if (base::Error err =
            jd::DecodeString(jd::Field(v, f.key), *f.out, fmt::format("Report.{}", f.key))) {
      return base::Fail(err);
    }
  }
  if (base::Error err =
          jd::DecodeInt(jd::Field(v, "schemaVersion"), r.SchemaVersion, "Report.schemaVersion")) {
    return base::Fail(err);
  }
  if (const base::Json* device = jd::Field(v, "device"); device && !device->is_null()) {
    if (!device->is_object()) {
      return base::Fail(jd::TypeError(*device, "Report.device", "crashreport.DeviceInfo"));
    }
    DeviceInfo d;
    base::Error err = base::FirstError({
        jd::DecodeString(jd::Field(*device, "osVersion"), d.OSVersion, "Report.device.osVersion"),
        jd::DecodeString(jd::Field(*device, "cpu"), d.CPU, "Report.device.cpu"),
        jd::DecodeInt(jd::Field(*device, "cores"), d.Cores, "Report.device.cores"),
        jd::DecodeInt(jd::Field(*device, "ramGb"), d.RAMGb, "Report.device.ramGb"),
    });
    if (err) return base::Fail(err);
    r.Device = std::move(d);
  }
  return r;
}

base::Time Pending::CapturedAt() const { return parseIDTime(ID); }

Report sanitizeReport(const Report& in) {
  // The desktop's reports name their own source, label and top frame; the CLI's leave them to
  // these defaults (stored ones hold the same values).
  auto own = [](std::string_view text, size_t limit, std::string_view fallback) {
    std::string out = sanitizeText(text, limit);
    return out.empty() ? std::string(fallback) : out;
  };
  Report r;
  r.Kind = "crash";
  r.Version = own(in.Version, 64, "unknown");
  r.OS = sanitizeText(in.OS, 32);
  r.Arch = sanitizeText(in.Arch, 32);
  r.Message = sanitizeText(in.Message, 16384);
  if (in.Device) {
    DeviceInfo d = *in.Device;
    d.OSVersion = sanitizeText(d.OSVersion, 256);
    d.CPU = sanitizeText(d.CPU, 256);
    r.Device = std::move(d);
  }
  r.SchemaVersion = 2;
  r.Source = own(in.Source, 128, "cli");
  r.Label = own(in.Label, 128, "panic");
  r.ErrorType = sanitizeText(in.ErrorType, 128);
  r.ErrorMessage = sanitizeText(in.ErrorMessage, 4096);
  r.Stack = sanitizeStack(in.Stack);
  // A stack's top frame is always taken from it again (a stored one is not trusted); a report
  // without a stack may name its own.
  r.TopFrame = r.Stack.empty() ? sanitizeText(in.TopFrame, 300) : topFrame(r.Stack);
  r.FingerprintHint = sanitizeText(in.FingerprintHint, 300);
  r.Channel = sanitizeText(in.Channel, 32);
  r.OccurredAt = sanitizeText(in.OccurredAt, 64);
  return r;
}

bool valid(const Report& r) {
  return r.SchemaVersion >= 0 && r.SchemaVersion <= 2 && r.Kind == "crash" && !blank(r.Version) &&
         !blank(r.OS) && !blank(r.Arch) && !blank(r.Message);
}

base::Error CapturePanic(std::string_view home, std::string_view version,
                         const std::type_info& failure, std::string_view stack) {
  if (blank(home)) return base::NewError("crash report: empty Kestovan home");
  const base::Time now = base::RealClock().Now();
  Report report = captured(version, TypeName(failure), std::string(stack), now);
  return write(
      home, report,
      WriteName{
          .unix_nanos =
              std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
          .pid = ::getpid()});
}

void ConvertSignalStacks(std::string_view home) {
  std::error_code ec;
  const std::vector<fs::directory_entry> all = entries(ReportDir(home), ec);
  if (!ec) convertSignalStacks(home, all);
}

base::Result<std::vector<Pending>> List(std::string_view home) {
  const std::string dir = ReportDir(home);
  std::error_code ec;
  std::vector<fs::directory_entry> all = entries(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<Pending>{};
  if (ec) return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  const bool raw = std::ranges::any_of(all, [](const fs::directory_entry& e) {
    int64_t pid = 0;
    return IsSignalStackName(e.path().filename().string(), &pid);
  });
  if (raw) {
    convertSignalStacks(home, all);
    all = entries(dir, ec);
    if (ec) return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  }
  std::vector<Pending> out;
  for (const fs::directory_entry& entry : all) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::optional<Report> report = readStored(entry);
    if (!report) continue;
    out.push_back(Pending{name.substr(0, name.size() - 5), sanitizeReport(*report)});
  }
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.ID > b.ID; });
  return out;
}

base::Result<Pending> Load(std::string_view home, std::string_view id) {
  auto list = List(home);
  if (!list) return base::Fail(list.error());
  if (list->empty()) return base::Fail(ErrNoPendingReports);
  const std::string_view want = base::TrimUnicodeSpace(id);
  if (want.empty()) return list->front();
  for (Pending& p : *list) {
    if (p.ID == want) return std::move(p);
  }
  return base::Fail(base::Errorf("CLI crash report {} not found", base::Quote(want)));
}

base::Error Remove(std::string_view home, std::string_view id) {
  auto found = Load(home, id);
  if (!found) return found.error();
  const std::string path = ReportDir(home) + "/" + found->ID + ".json";
  if (::unlink(path.c_str()) != 0) return base::ErrnoError("remove " + path);
  return {};
}

base::Result<std::string> Preview(const Report& report) {
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  opts.trailing_newline = false;
  return base::WriteJson(sanitizeReport(report).ToJson(), opts);
}

base::Time parseIDTime(std::string_view id) {
  std::string_view head = id.substr(0, id.find('-'));
  auto nanos = base::Atoi(head);
  return base::Time{std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds(nanos ? *nanos : 0))};
}

}  // namespace kestovan::crashreport
