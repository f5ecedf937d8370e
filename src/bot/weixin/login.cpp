/*
 * Runs the QR-code login and keeps its outcome on disk. StartLogin fetches a code into a
 * LoginSession, and PollLogin sends that code back, reads the reported status and either moves the
 * session to another base, fails, or saves the credentials. Login drives the two with a one-second
 * sleep before each poll. The saved-account functions all form their file name through one helper,
 * so a refused ID is stopped before the disk is touched. The only state between polls is the
 * caller's session.
 */
#include "bot/weixin/login.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/listdir.h"
#include "netclient/http.h"
#include "netclient/url.h"
#include "paths/paths.h"

namespace kestovan::bot::weixin {

// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace logincpp {
namespace {

// Marks a missing or null member in text form. A member whose string value is literally "<nil>"
// cannot be told apart from it.
constexpr std::string_view kNil = "<nil>";
constexpr std::string_view kDefaultAccount = "default";

// Built on first use and then shared, so the functions that find no usable path report the same
// error.
const base::Error& errNoStateDir() {
  static const base::Error err = base::NewError("kestovan user config dir is unavailable");
  return err;
}

// A member's text form with "<nil>" read as absent.
std::string presentText(const base::Json& obj, std::string_view key) {
  std::string s = ilinkMemberText(obj, key);
  return s == kNil ? std::string() : s;
}

// The file of an account: "" when none can be formed (no state folder, empty ID), an error for an
// ID that is no plain file name.
base::Result<std::string> accountPath(std::string_view id) {
  // The ID is checked before the folder is looked up, so a bad name gets its own error even when
  // there is no state folder. The empty ID passes this check and is turned into the empty path
  // below.
  if (base::Error err = checkAccountID(id)) return base::Fail(err);
  const std::string dir = ilinkAccountsDir();
  if (dir.empty() || id.empty()) return std::string();
  return dir + "/" + std::string(id) + ".json";
}

// A file that cannot be found, read or parsed counts the same as one without a token.
bool hasToken(std::string_view id) {
  auto acct = loadSavedAccount(id);
  return acct && !acct->Token.empty();
}

}  // namespace
}  // namespace logincpp

// Goes from the special cases to the general one: null becomes the marker, and a string is
// returned without quotes. Numbers parsed by ilinkGET keep their written form, so 1.50 stays
// "1.50" and a long numeric ID loses no digits.
std::string ilinkMemberText(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::string(logincpp::kNil);
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::string(logincpp::kNil);
  if (it->is_string()) return it->get<std::string>();
  if (base::IsRawJson(*it)) return base::RawJsonText(*it);
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return base::CompactJson(*it);
}

base::Result<base::Json> ilinkGET(const base::Context& ctx, std::string_view base_url,
                                  std::string_view path_and_query) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path_and_query.empty() && path_and_query.front() == '/') path_and_query.remove_prefix(1);
  netclient::Request req;
  req.method = "GET";
  req.url = std::string(base_url) + "/" + std::string(path_and_query);
  req.headers.Set("iLink-App-Id", std::string(kIlinkAppID));
  req.headers.Set("iLink-App-ClientVersion", std::string(kIlinkClientVersion));
  auto reply = ilinkRoundTrip(ctx, std::move(req));
  if (!reply) return base::Fail(reply.error());
  if (reply->Status >= 400) {
    // The cut at 200 counts bytes. Position 0 is valid for an empty body too, so substr cannot
    // throw here.
    return base::Fail(base::NewError(
        fmt::format("HTTP {}: {}", reply->Status, std::string_view(reply->Body).substr(0, 200))));
  }
  auto v = base::ParseJsonKeepNumbers(reply->Body);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*v, "Go value", "map[string]interface {}"));
  }
  return std::move(*v);
}

base::Result<LoginSession> StartLogin(const base::Context& ctx, base::Clock& clock) {
  const std::string base_url = DefaultAPIBase();
  auto resp = ilinkGET(ctx, base_url, "/ilink/bot/get_bot_qrcode?bot_type=3");
  if (!resp) return base::Fail(base::Errorf("fetch qr code: {}", resp.error()));
  const std::string code = ilinkMemberText(*resp, "qrcode");
  // Both forms must be refused: "" is a code sent empty, and the marker is a code left out or
  // null.
  if (code.empty() || code == logincpp::kNil) {
    return base::Fail(base::NewError("weixin qr response missing qrcode"));
  }
  LoginSession session;
  session.SessionKey = code;
  session.QRCode = code;
  session.QRCodeURL = logincpp::presentText(*resp, "qrcode_img_content");
  // Recorded so that polling begins at the base that issued the code.
  session.BaseURL = base_url;
  session.StartedAt = clock.Now();
  return session;
}

// Makes one request and returns without sleeping or retrying; the pace and the end of the login
// belong to the caller. It writes to the session only on an accepted redirect, so after a failed
// query the same session can be polled again.
LoginPoll PollLogin(const base::Context& ctx, LoginSession* session, base::Clock& clock) {
  LoginPoll poll;
  if (session == nullptr || session->QRCode.empty()) {
    poll.Err = base::NewError("weixin login session is missing");
    return poll;
  }
  const std::string base_url = session->BaseURL.empty() ? DefaultAPIBase() : session->BaseURL;
  auto resp =
      ilinkGET(ctx, base_url,
               "/ilink/bot/get_qrcode_status?qrcode=" + netclient::QueryEscape(session->QRCode));
  if (!resp) {
    poll.Err = resp.error();
    return poll;
  }
  // Set before the status is acted on, so an expired code or a failed save still reports its
  // status next to the error.
  poll.Status = ilinkMemberText(*resp, "status");
  if (poll.Status == "expired") {
    poll.Err = base::NewError("weixin qr code expired; rerun login");
  } else if (poll.Status == "confirmed") {
    LoginResult r;
    r.AccountID = logincpp::presentText(*resp, "ilink_bot_id");
    r.Token = logincpp::presentText(*resp, "bot_token");
    r.UserID = logincpp::presentText(*resp, "ilink_user_id");
    r.BaseURL = logincpp::presentText(*resp, "baseurl");
    // Only an https base on an iLink host is kept: the adapter sends the bot token there.
    if (r.BaseURL.empty() || !IsAllowedAccountBase(r.BaseURL)) r.BaseURL = DefaultAPIBase();
    // Checked before the first save, so an incomplete reply leaves existing files as they were. A
    // missing user ID is accepted and stored empty.
    if (r.AccountID.empty() || r.Token.empty()) {
      poll.Err = base::NewError("weixin qr confirmed but credential payload is incomplete");
      return poll;
    }
    // One stamp, cut to whole seconds, serves both saves, so the two files come out identical.
    const std::string saved_at =
        base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
    // The account's own file goes first: if its ID is refused or the write fails, "default" is
    // left untouched. The loop views r.AccountID, so r must not be moved before the loop is done.
    for (std::string_view id : {std::string_view(r.AccountID), logincpp::kDefaultAccount}) {
      if (base::Error err = saveAccount(id, r.Token, r.BaseURL, r.UserID, saved_at, r.AccountID)) {
        poll.Err = err;
        return poll;
      }
    }
    // Filled in only once both files are written, so a result means the credentials are on disk.
    poll.Result = std::move(r);
  } else if (poll.Status == "scaned_but_redirect") {
    // A redirect that is no bare host of the iLink domains is not followed.
    if (auto redirected = RedirectBase(logincpp::presentText(*resp, "redirect_host"))) {
      // Takes effect with the next poll; this one returns without asking the new host.
      session->BaseURL = *redirected;
    }
  }
  return poll;
}

base::Result<LoginResult> Login(const base::Context& ctx, std::ostream* out, base::Duration timeout,
                                base::Clock& clock) {
  auto session = StartLogin(ctx, clock);
  if (!session) return base::Fail(session.error());
  if (out != nullptr) {
    *out << "请使用微信扫描以下二维码链接：\n"
         << (session->QRCodeURL.empty() ? session->QRCode : session->QRCodeURL) << "\n"
         << std::flush;
  }
  // Applied after the first request, so fetching the code does not count towards the time-out.
  if (timeout <= base::Duration::zero()) timeout = kDefaultLoginTimeout;
  // The deadline is fixed once: neither a status change nor a failed poll extends it.
  const base::Time deadline = base::AddClamped(clock.Now(), timeout);
  while (clock.Now() < deadline) {
    // Sleeping comes before polling, and the deadline is tested before the sleep. With a 3-second
    // time-out and instant replies the polls fall at seconds 1, 2 and 3, the last one on the
    // deadline itself. This is also where the loop notices that ctx has ended.
    if (clock.Sleep(ctx, std::chrono::seconds(1))) return base::Fail(ctx.Err());
    LoginPoll poll = PollLogin(ctx, &*session, clock);
    // Has to stand before the check of out, or a login without a writer would never return its
    // result.
    if (poll.Result) return std::move(*poll.Result);
    if (out == nullptr) continue;
    if (!poll.Err) {
      if (poll.Status == "wait" || poll.Status.empty() || poll.Status == logincpp::kNil) {
        *out << ".";
      } else if (poll.Status == "scaned") {
        *out << "\n已扫码，请在微信里确认...\n";
      } else {
        *out << "\n二维码状态: " << poll.Status << "\n";
      }
    } else {
      *out << "二维码状态查询失败: " << poll.Err.Message() << "\n";
    }
    *out << std::flush;
  }
  return base::Fail(base::NewError("weixin login timed out"));
}

// Folds a refused ID into the empty path; callers that need the reason get it from the load and
// save functions.
std::string savedAccountPath(std::string_view account_id) {
  auto path = logincpp::accountPath(account_id);
  return path ? *path : std::string();
}

// An empty ID also ends in the state-folder error, since it yields an empty path. The bytes are
// converted to UTF-8 before parsing, so a UTF-16 file loads too.
base::Result<savedAccount> loadSavedAccount(std::string_view account_id) {
  auto path = logincpp::accountPath(account_id);
  if (!path) return base::Fail(path.error());
  if (path->empty()) return base::Fail(logincpp::errNoStateDir());
  auto data = fileutil::ReadRegularFile(*path);
  if (!data) return base::Fail(data.error());
  return decodeSavedAccount(fileutil::encoding::DecodeToUTF8(*data));
}

base::Result<savedAccount> loadAnySavedAccount() {
  const std::string dir = ilinkAccountsDir();
  if (dir.empty()) return base::Fail(logincpp::errNoStateDir());
  auto entries = fileutil::ListFolder(dir);
  if (!entries) return base::Fail(entries.error());
  for (const fileutil::FolderEntry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json") ||
        e.name.find("context-tokens") != std::string::npos) {
      continue;
    }
    // Removes the five characters of ".json" and loads by ID, so "b.json" is read as account "b"
    // and the name passes the ID check again.
    auto acct = loadSavedAccount(std::string_view(e.name).substr(0, e.name.size() - 5));
    // A file that fails to load is passed over like one without a token, so a single broken file
    // does not hide the accounts after it.
    if (acct && !acct->Token.empty()) return acct;
  }
  return base::Fail(base::NewError("no saved weixin account"));
}

bool HasSavedAccount(std::string_view account_id) {
  if (!account_id.empty()) return logincpp::hasToken(account_id);
  // The folder is listed only when "default" has no token.
  return logincpp::hasToken(logincpp::kDefaultAccount) || loadAnySavedAccount().has_value();
}

base::Error saveAccount(std::string_view account_id, std::string_view token,
                        std::string_view base_url, std::string_view user_id,
                        std::string_view saved_at, std::string_view bot_id) {
  auto path = logincpp::accountPath(account_id);
  if (!path) return path.error();
  if (path->empty()) return logincpp::errNoStateDir();
  // Creates the folders on the first save. The path was checked above, so nothing is created for a
  // refused ID.
  if (base::Error err = fileutil::MkdirAll(paths::Dir(*path), 0700)) return err;
  savedAccount acct{std::string(token), std::string(base_url), std::string(user_id),
                    std::string(saved_at), std::string(bot_id)};
  // Written under the background context, so cancelling the login does not interrupt a save that
  // has begun.
  return fileutil::AtomicWriteFile(base::Background(), *path, encodeSavedAccount(acct), 0600);
}

}  // namespace kestovan::bot::weixin
