/*
 * Runs the web administration HTTP server on the shared server loop. WebAdminHandler admits
 * white-listed peers; then ProcessInput passes each connection's held bytes to HandleRequest,
 * which builds one Request per complete request until only a partial one is left. A Request parses
 * the head, checks the host, the path, the login and, for forms, the origin. It fills a Response
 * from an expanded template, a log view, a queued message or a raw file, and queues it on the
 * connection. The handler holds one WebAdminSession, so the chosen domain and mailbox, the last
 * logged path and the logins are shared by all the thread's connections. Wrong-password answers
 * wait on the connection until Tick sends them.
 */
#include "webadmin/WebAdmin.h"

#include <optional>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/LoginLimits.h"
#include "core/Paths.h"
#include "core/TextUtil.h"
#include "core/TlsSettings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "queue/QueueFiles.h"
#include "webadmin/Actions.h"
#include "webadmin/FormChecks.h"
#include "webadmin/HttpRequest.h"
#include "webadmin/RequestChecks.h"
#include "webadmin/Templates.h"

namespace webadmin {

// Passed as "H1" and "H2" around each HandleRequest call, and given to the variant's recovery
// together with StartWebAdminServer as the respawn.
core::Checkpoint WebAdminCheckpoint;
core::ServerThreadSlot WebAdminServerThread;

namespace {

// Each status is placed whole after "HTTP/1.1 " in the answer, and Fail also uses it as the error
// page's title and heading.
constexpr const char* kStatusSeeOther = "303 See Other";
constexpr const char* kStatusForbidden = "403 Forbidden";
constexpr const char* kStatusMethodNotAllowed = "405 Method Not Allowed";
constexpr const char* kStatusMisdirected = "421 Misdirected Request";
constexpr const char* kStatusTooLarge = "413 Payload Too Large";
constexpr const char* kStatusNotImplemented = "501 Not Implemented";
constexpr const char* kContentTypeHtml = "text/html; charset=utf-8";

// On every answer: no other site may frame a page (a form submitted inside
// a frame carries the page's own origin), load anything into it, or learn
// its addresses; pages that show data are never kept by a cache.
constexpr const char* kSecurityHeaders =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'; "
    "object-src 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n";
// Added only when the answer is not a raw file, so expanded pages and error pages go out with
// no-store and style sheets, scripts and images do not.
constexpr const char* kNoStore = "Cache-Control: no-store\r\n";
constexpr const char* kAllowHeader = "Allow: GET, HEAD, POST\r\n";
constexpr const char* kConnectionClose = "Connection: close\r\n";

// SimplePage joins these pieces around the escaped title (used twice, in <title> and <h1>) and the
// escaped text.
constexpr const char* kPageStart =
    "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>";
constexpr const char* kPageMiddle =
    "</title><link rel=\"stylesheet\" href=\"/kest.css\"></head><body>\r\n"
    "<nav><a href=\"/index.html\">Domains</a><a href=\"/queue.html\">Queue</a><a href=\"/logs.html\">Logs</a></nav>\r\n"
    "<main><h1>";
constexpr const char* kPageParagraph = "</h1>\r\n<p>";
constexpr const char* kPageEnd = "</p>\r\n</main></body></html>\r\n";

constexpr const char* kNotFoundTitle = "404 Not Found";
constexpr const char* kNotFoundText = "The requested URL ";
constexpr const char* kNotFoundTextEnd = " was not found on this server.";
constexpr const char* kForbiddenText = "Forms of this server are accepted from its own pages only.";
constexpr const char* kMisdirectedText = "This server answers to its own name or address only.";
constexpr const char* kTooLargeText = "A request may have at most 1 MB.";
constexpr const char* kBadRequestText = "The request is not one of HTTP/1.0 or HTTP/1.1 with CR LF line ends.";
constexpr const char* kNotImplementedText = "A body sent with Transfer-Encoding is not taken; send a Content-Length.";
constexpr const char* kMethodNotAllowedText = "This server takes GET, HEAD and POST.";
constexpr const char* kUnknownActionText = "unknown action: ";
constexpr const char* kLoginNotNeededText = "No administrator password is set: the white list alone admits.";
constexpr const char* kWrongPasswordText = "Wrong password.";
constexpr const char* kLoginRefusedText = "Too many wrong passwords from your address: try again later.";
constexpr const char* kLoginNeedsTlsText =
    "Log in over TLS (a \"listen webas\" address) from another machine: a password never crosses a network in clear.";
constexpr const char* kLoggedOutText = "Logged out.";

// Log texts are appended to WebAdminLogPrefix, which already ends with a space.
constexpr const char* kCommandLog = ": Command: ";
constexpr const char* kUnauthorisedLog = "Connection from unauthorized IP";
constexpr const char* kOtherHostLog = "Refused request for host ";
constexpr const char* kCrossSiteLog = "Refused form posted from ";
constexpr const char* kTooLargeLog = "Request too large; disconnecting.";
constexpr const char* kBadRequestLog = "Malformed request; disconnecting.";
constexpr const char* kTransferEncodingLog = "Request with Transfer-Encoding refused; disconnecting.";
constexpr const char* kIdleLog = "Idle time expired... Disconnecting";
constexpr const char* kLoginLog = "Administrator logged in.";
constexpr const char* kWrongPasswordLog = "Wrong administrator password.";
constexpr const char* kLoginRefusedLog = "Administrator login refused: too many wrong passwords from this address.";
// How a failed administrator login is counted and logged beside the mail
// servers' ("Login failure from IP (HTTP): admin").
constexpr const char* kLoginService = "HTTP";
// The account name passed to BeforeLogin and LoginFailed, so that failed administrator logins are
// counted per peer address under this one name.
constexpr const char* kAdminAccount = "admin";
constexpr const char* kLogoutLog = "Administrator logged out.";

// All markers are lower case because they are searched in a lower-cased copy of the path.
// kLogsPrefix must start the path to select a log page, but it suppresses request logging wherever
// it appears in the target.
constexpr std::string_view kLogsPrefix = "/logs/";
constexpr std::string_view kDomainMarker = "/domain/";
constexpr std::string_view kAccountMarker = "/account/";
// Any path that holds "/msg" in any case goes to the message view, and the text after the marker
// is taken as the queue entry name.
constexpr std::string_view kMessageMarker = "/msg";
constexpr std::string_view kLogExtension = ".log";
constexpr const char* kMessagePage = "Message.html";
constexpr const char* kLogViewPage = "logview.html";
constexpr const char* kLoginPage = "login.html";
constexpr const char* kLoginPath = "/login.html";
constexpr const char* kIndexPath = "/index.html";
constexpr const char* kIndexPage = "index.html";
constexpr const char* kSessionCookie = "kest_session";
// A peer whose first address byte is 127 may log in without TLS; every other peer needs an
// encrypted connection.
constexpr uint8_t kLoopbackNet = 127;
constexpr std::string_view kPageAssets[] = {"/kest.css", "/kest.js"};

// A path or host shown in a page or a log line is cut to this.
constexpr size_t kMaxShownPath = 120;

// Looked up by the lower-cased extension of the served path. The loop does not stop at a match, so
// with a repeated extension the last entry would win.
struct ContentType {
  std::string_view extension;
  const char* type;
};
// Extensions not listed are sent as text/html.
constexpr ContentType kContentTypes[] = {
    {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"png", "image/png"},         {"gif", "image/gif"},
    {"ico", "image/x-icon"}, {"css", "text/css"},   {"js", "text/javascript"}, {"svg", "image/svg+xml"},
};

// "Mon, 07 Dec 2026 23:05:02" in UTC.
std::string HttpDate() { return core::MailDateTime(platform::UtcNow()); }

// The same directory is used to resolve /logs/ names and is listed by ^loglist. The fallback path
// applies when there is no active configuration or its log directory is empty.
std::string LogDirectory() {
  const core::TConfig* config = core::ActiveConfig();
  if (config && !config->LogDirectory().empty()) return config->LogDirectory();
  return core::ProgramDir() + "logs/";
}

// Reads in 64 KiB chunks. ok becomes true only when the last Read returned 0, so an empty file
// gives ok with empty content. A negative return leaves ok false even though content already holds
// the bytes read before it; ServeFile then answers 404.
std::string ReadWholeFile(const std::string& path, bool& ok) {
  ok = false;
  std::string content;
  std::optional<platform::File> file = platform::File::Open(path, platform::File::kRead);
  if (!file) return content;
  char buffer[65536];
  long n;
  while ((n = file->Read(buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
  ok = n == 0;
  return content;
}

// Cuts the text to kMaxShownPath characters before it goes into a page or a log line.
std::string Shown(std::string_view text) { return ShownText(text, kMaxShownPath); }

// Title and text are both escaped here, so callers may pass request paths and header values as
// they came.
std::string SimplePage(const std::string& title, const std::string& text) {
  return kPageStart + HtmlEscape(title) + kPageMiddle + HtmlEscape(title) + kPageParagraph + HtmlEscape(text) + kPageEnd;
}

// Takes the marker and the name after it out of the path:
// "/domain/dom1/index.html" gives "dom1" and "/domain/index.html".
std::optional<std::string> TakeSelection(std::string& path, std::string_view marker) {
  // Found in a lower-cased copy, but the name is cut from the original path, so
  // "/DOMAIN/Dom1/x.html" selects "Dom1" with its case kept.
  size_t at = core::LowerCase(path).find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = path.substr(at + marker.size());
  path.resize(at + marker.size());
  size_t slash = rest.find('/');
  // With nothing after the name ("/domain/dom1"), the path stays as it was and the whole rest is
  // the name.
  if (slash == std::string::npos) {
    path += rest;
    return rest;
  }
  path += rest.substr(slash + 1);
  return rest.substr(0, slash);
}

// The page stays 1 unless "page" parses as a positive 32-bit number: "page=0", "page=-3" and
// "page=x" all give 1.
ListQuery ListQueryOf(std::string_view query) {
  ListQuery list;
  list.search = QueryValue(query, "q");
  std::string page = QueryValue(query, "page");
  int32_t n = 0;
  if (core::ParseInt32(page, n) && n > 0) list.page = n;
  return list;
}

// The style sheet and script every page loads: not logged, or each page
// would log three lines.
bool IsPageAsset(std::string_view path) {
  // Compared whole and without regard to case, so "/KEST.CSS" counts but "/kest.css.bak" does not.
  for (std::string_view asset : kPageAssets)
    if (core::EqualsNoCase(path, asset)) return true;
  return false;
}

// Served without a session: the login page and what it needs.
bool IsOpenPath(std::string_view path) { return core::EqualsNoCase(path, kLoginPath) || IsPageAsset(path); }

// What goes out for one request.
struct Response {
  // Starts as 200 with no content type. Every path through Request sets contentType before the
  // answer is built.
  std::string status = kStatusOk;
  std::string contentType;
  std::string headers;  // extra header lines, each ended by CR LF
  std::string body;
  // When set, it replaces body as the payload and suppresses Cache-Control: no-store.
  std::optional<std::string> raw;  // a file sent as it is
};

// The status line and headers, then the payload (none for HEAD); sent as far
// as the socket takes it.
std::string AnswerText(const Response& r, bool headOnly, bool close) {
  // Content-Length is always the full payload size, also for HEAD, which sends only the headers.
  const std::string& payload = r.raw ? *r.raw : r.body;
  std::string text = "HTTP/1.1 " + r.status + "\r\nDate: " + HttpDate() + " GMT\r\nContent-Type: " + r.contentType +
                     "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n" + kSecurityHeaders +
                     (r.raw ? "" : kNoStore) + r.headers + (close ? kConnectionClose : "") + "\r\n";
  if (!headOnly) text += payload;
  return text;
}

// What the socket does not take now stays in sendQueue and goes out later from the loop.
void Send(WebAdminConnection& c, const std::string& text) {
  core::QueueSendText(c.sendQueue, text);
  core::FlushSendQueue(c);
}

// The answer goes out, then the end of the stream; what the peer still
// sends is read and dropped until it closes, so the answer is not lost to a
// reset.
void CloseAfterAnswers(WebAdminConnection& c) {
  // Input is dropped from here on. With answers still queued, the send side is shut by Tick once
  // sendQueue drains rather than here.
  c.closeWhenSent = true;
  c.input.Clear();
  if (!c.sendQueue.Empty()) return;
  c.socket.ShutdownSend();
  c.refused = true;
}

// The answer to one request, and the steps that build it.
class Request {
 public:
  // A new Request is built for each request in HandleRequest's loop, so its fields start empty
  // every time. c and session outlive it.
  Request(WebAdminConnection& c, WebAdminSession& session) : c_(c), session_(session) {}

  // Returns false when the buffer does not yet hold a whole request.
  bool Handle(std::string& buffer) {
    HeadParse parse = ParseRequestHead(buffer);
    // Returning false ends HandleRequest's loop, and the bytes wait in the buffer for more input.
    if (parse.state == HeadState::kIncomplete) return false;
    if (parse.state == HeadState::kMalformed) return Refuse(kBadRequestLog, kStatusBadRequest, kBadRequestText);
    head_ = std::move(parse.head);
    if (head_.transferEncoding) return Refuse(kTransferEncodingLog, kStatusNotImplemented, kNotImplementedText);
    // Checked against the declared length before the body arrives, so an oversized body is refused
    // without waiting for it to be buffered.
    if (head_.contentLength > static_cast<int64_t>(kMaxRequestBytes))
      return Refuse(kTooLargeLog, kStatusTooLarge, kTooLargeText);
    // For example, a 300-byte head with Content-Length: 20 needs 320 held bytes. Those 320 are
    // erased and any pipelined request after them stays for the next loop pass.
    size_t end = head_.size + static_cast<size_t>(head_.contentLength);
    if (buffer.size() < end) return false;
    std::string body = buffer.substr(head_.size, static_cast<size_t>(head_.contentLength));
    buffer.erase(0, end);
    host_ = HeaderValue(head_.headerBlock, "Host");
    std::string connection = HeaderValue(head_.headerBlock, "Connection");
    // HTTP/1.0 closes unless the client asks for keep-alive. HTTP/1.1 stays open unless it sends
    // "Connection: close".
    bool close = head_.minorVersion == 0 ? !core::EqualsNoCase(connection, "keep-alive")
                                         : core::EqualsNoCase(connection, "close");
    if (head_.method == "GET" || head_.method == "HEAD") {
      Get();
    } else if (head_.method == "POST") {
      Post(body);
    } else {
      core::WriteLog(WebAdminLogPrefix(&c_) + kCommandLog + Shown(head_.method));
      Fail(kStatusMethodNotAllowed, kMethodNotAllowedText);
      response_.headers += kAllowHeader;
    }
    // A held login answer goes out later from Tick. Until then, HandleRequest stops because
    // heldAnswer is no longer empty.
    if (heldForLater_) return true;
    Send(c_, AnswerText(response_, head_.method == "HEAD", close));
    if (close) CloseAfterAnswers(c_);
    return true;
  }

 private:
  // A request the server cannot read on from: answered, then closed.
  bool Refuse(const char* log, const char* status, const char* text) {
    core::WriteLog(WebAdminLogPrefix(&c_) + log);
    Fail(status, text);
    Send(c_, AnswerText(response_, false, true));
    CloseAfterAnswers(c_);
    return true;
  }

  SteadyTime Now() const { return std::chrono::steady_clock::now(); }

  // Compares the Host header with the configured server host name. A mismatch is logged, answered
  // 421 and kept open, since a mismatch does not make the stream unreadable.
  bool RefuseOtherHost() {
    if (IsOwnHost(host_, core::Settings.serverHostName)) return false;
    core::WriteLog(WebAdminLogPrefix(&c_) + kOtherHostLog + Shown(host_));
    Fail(kStatusMisdirected, kMisdirectedText);
    return true;
  }

  void Fail(const char* status, const std::string& text) {
    response_.status = status;
    response_.contentType = kContentTypeHtml;
    response_.body = SimplePage(status, text);
  }

  void NotFound(const std::string& text) { Fail(kStatusNotFound, text); }
  // The path in the message is cut to kMaxShownPath; SimplePage escapes it.
  void NotFound() { NotFound(kNotFoundText + Shown(head_.path) + kNotFoundTextEnd); }

  // A 303 with an empty body. The browser follows it with a GET to location.
  void Redirect(const char* location) {
    response_.status = kStatusSeeOther;
    response_.contentType = kContentTypeHtml;
    response_.headers += std::string("Location: ") + location + "\r\n";
    response_.body.clear();
  }

  // With no administrator password set, the white list alone admits.
  bool LoggedIn() {
    // Read again for each request and kept in passwordHash_. Login, the logged-in check and
    // Context() all depend on it, so this must run before them. An empty hash means no password is
    // set.
    passwordHash_ = ReadAdminPasswordHash();
    if (passwordHash_.empty()) return true;
    std::string token = CookieValue(HeaderValue(head_.headerBlock, "Cookie"), kSessionCookie);
    return !token.empty() && session_.logins.Valid(token, passwordHash_, Now());
  }

  void Get() {
    const std::string& target = head_.target;
    // A target is logged only when it differs from the last one seen, does not contain /logs/ and
    // is not a page asset. lastRequestPath is updated even when nothing is logged.
    if (target != session_.lastRequestPath && core::LowerCase(target).find(kLogsPrefix) == std::string::npos &&
        !IsPageAsset(head_.path))
      core::WriteLog(WebAdminLogPrefix(&c_) + Shown(target));
    session_.lastRequestPath = target;
    // The host is checked first, then the path's form, and only then the login. An unsafe path is
    // answered 404 even to a browser that is not logged in.
    if (RefuseOtherHost()) return;
    std::string path = head_.path;
    if (!IsSafePath(path)) return NotFound();
    if (!LoggedIn() && !IsOpenPath(path)) return Redirect(kLoginPath);
    TPostData& form = session_.postData;
    // For example, "/domain/d1/account/joe/mail.html" stores d1 and then joe in the session's form
    // and leaves "/domain/account/mail.html", which is then served from under HtmlDir.
    if (auto domain = TakeSelection(path, kDomainMarker)) form.DomainName = *domain;
    if (auto mailbox = TakeSelection(path, kAccountMarker)) form.MailBoxName = *mailbox;
    if (path == "/") path = kIndexPath;
    // Used for the extension and as the page's own path in pager links and searches.
    servedPath_ = path;
    list_ = ListQueryOf(head_.query);
    std::string lower = core::LowerCase(path);
    if (lower.rfind(kLogsPrefix, 0) == 0) return LogPage(path.substr(kLogsPrefix.size()));
    size_t message = lower.find(kMessageMarker);
    if (message != std::string::npos) return MessageView(path.substr(message + kMessageMarker.size()));
    // When ResolveUnder gives nothing, the empty name makes ServeFile answer 404.
    ServeFile(platform::ResolveUnder(HtmlDir(), path.substr(1)).value_or(std::string()));
  }

  // Answers 404 when the name does not resolve under the log directory, does not end in ".log"
  // (any case), the view template is empty or unreadable, or the log is not found.
  void LogPage(const std::string& name) {
    std::optional<std::string> file = platform::ResolveUnder(LogDirectory(), name);
    std::string template_ = ReadTemplate(PageFilePath(kLogViewPage));
    if (!file || !core::LowerCase(name).ends_with(kLogExtension) || template_.empty()) return NotFound();
    // Flushed first so the day's log shows lines written up to this request.
    core::FlushLog();
    LogView view = ReadLogView(*file, name, list_.search);
    if (!view.found) return NotFound();
    PageContext context = Context();
    context.log = &view;
    response_.contentType = kContentTypeHtml;
    response_.body = ExpandTemplate(template_, "", "", TemplateItem{}, context);
  }

  // Also reached from actions through ActionRequest's callback. An entry that is malformed or can
  // no longer be read is answered 404.
  void MessageView(const std::string& name) {
    queue::QueueRecord record;
    if (!queue::IsEntryName(name) || !queue::ReadQueueEntry(name, record))
      return NotFound("No queue entry " + Shown(name) + ": delivered or deleted meanwhile.");
    TemplateItem item{nullptr, &record, name};
    response_.contentType = kContentTypeHtml;
    response_.body = ExpandTemplate(ReadTemplate(PageFilePath(kMessagePage)), "", "", item, Context()) + "\r\n";
  }

  void Post(const std::string& body) {
    // Set before the checks so that pages served for a form post lead back to the posting page,
    // unless ServeFile names another.
    servedPath_ = head_.path;
    if (RefuseOtherHost()) return;
    std::string origin = HeaderValue(head_.headerBlock, "Origin"), referer = HeaderValue(head_.headerBlock, "Referer");
    // Forms are taken only when Origin, or Referer when Origin is missing, matches the Host. The
    // log shows whichever header was compared.
    if (!IsSameOrigin(host_, origin, referer)) {
      core::WriteLog(WebAdminLogPrefix(&c_) + kCrossSiteLog + Shown(origin.empty() ? referer : origin));
      return Fail(kStatusForbidden, kForbiddenText);
    }
    TPostData& form = session_.postData;
    // Parsed into the session's form, so fields such as the chosen domain stay for later requests
    // and connections.
    form.Parse(body);
    std::string action = core::LowerCase(form.Action);
    // Evaluated before any branch so that passwordHash_ is set for the login and logout checks
    // below.
    bool loggedIn = LoggedIn();
    // Without a password, login and logout only report that none is needed, on the index page with
    // a 200 status.
    if ((action == "login" || action == "logout") && passwordHash_.empty()) {
      feedback_.Failed(kLoginNotNeededText);
      return ServeFile(PageFilePath(kIndexPage), kIndexPath);
    }
    if (action == "login") return Login();
    if (!loggedIn) return Redirect(kLoginPath);
    if (action == "logout") return Logout();
    // The callbacks let an action answer with a named page or with a queued message's view. Both
    // fill this request's response.
    ActionRequest request{form, WebAdminLogPrefix(&c_), feedback_,
                          [this](const std::string& page) { ServeFile(PageFilePath(page), "/" + page); },
                          [this](const std::string& entry) { MessageView(entry); }};
    if (!RunActions(action, request)) {
      feedback_.Failed(kUnknownActionText + Shown(form.Action));
      request.status = kStatusBadRequest;
      ServeFile(PageFilePath(kIndexPage), kIndexPath);
    }
    // The status is whatever request.status holds after the actions run, or 400 after an unknown
    // action.
    response_.status = request.status;
  }

  // The guessing limits the mail servers keep: once an address has given a
  // wrong password, its next logins (right or wrong, so that the time of an
  // answer tells nothing) are answered after a wait that grows with its
  // failures; a refused address's password is never checked. Meanwhile the
  // connection reads nothing.
  void Login() {
    TPostData& form = session_.postData;
    // This refusal returns before the gate, so such a try is not counted against the address.
    if (!c_.Encrypted() && c_.peerIPv4[0] != kLoopbackNet) {
      feedback_.Failed(kLoginNeedsTlsText);
      response_.status = kStatusForbidden;
      return ServeFile(PageFilePath(kLoginPage), kLoginPath);
    }
    // gate.waitMs applies to all three outcomes below, including success, so the delay does not
    // tell a right password from a wrong one.
    core::LoginGate gate = core::BeforeLogin(c_.peerIPv4, kAdminAccount);
    if (gate.refused) {
      core::WriteLog(WebAdminLogPrefix(&c_) + kLoginRefusedLog);
      feedback_.Failed(kLoginRefusedText);
      response_.status = kStatusForbidden;
      ServeFile(PageFilePath(kLoginPage), kLoginPath);
    } else if (!VerifyAdminPassword(form.AdminPassword, passwordHash_)) {
      core::WriteLog(WebAdminLogPrefix(&c_) + kWrongPasswordLog);
      core::LoginFailed(kLoginService, c_.peerIPv4, kAdminAccount);
      feedback_.Failed(kWrongPasswordText);
      response_.status = kStatusForbidden;
      ServeFile(PageFilePath(kLoginPage), kLoginPath);
    } else {
      core::LoginSucceeded(c_.peerIPv4);
      // The token is tied to the current password hash, and the cookie lives as long as
      // AdminSessions::kLifetime in whole seconds.
      std::string token = session_.logins.Open(passwordHash_, Now());
      core::WriteLog(WebAdminLogPrefix(&c_) + kLoginLog);
      Redirect(kIndexPath);
      response_.headers +=
          SessionCookie(token, std::chrono::duration_cast<std::chrono::seconds>(AdminSessions::kLifetime).count());
    }
    // Cleared so the typed password does not stay in the shared session form for later requests.
    form.AdminPassword.clear();
    if (gate.waitMs > 0) HoldAnswer(std::chrono::milliseconds(gate.waitMs));
  }

  void HoldAnswer(std::chrono::milliseconds wait) {
    // Built without Connection: close; the connection then reads nothing until Tick sends the
    // answer.
    c_.heldAnswer = AnswerText(response_, false, false);
    c_.answerAt = Now() + wait;
    heldForLater_ = true;
  }

  void Logout() {
    // Closes the session named by the request's cookie, then overwrites the browser's cookie with
    // an empty value and Max-Age 0.
    session_.logins.Close(CookieValue(HeaderValue(head_.headerBlock, "Cookie"), kSessionCookie));
    core::WriteLog(WebAdminLogPrefix(&c_) + kLogoutLog);
    feedback_.Done(kLoggedOutText);
    ServeFile(PageFilePath(kLoginPage), kLoginPath);
    response_.headers += SessionCookie("", 0);
  }

  // HttpOnly: no script reads it; SameSite=Strict: no other site's page
  // sends it; Secure over TLS: it never travels in clear.
  std::string SessionCookie(const std::string& token, int64_t maxAge) const {
    // For example, token "abc" over TLS gives "Set-Cookie: kest_session=abc; Path=/;
    // Max-Age=<seconds>; HttpOnly; SameSite=Strict; Secure".
    return std::string("Set-Cookie: ") + kSessionCookie + "=" + token + "; Path=/; Max-Age=" + std::to_string(maxAge) +
           "; HttpOnly; SameSite=Strict" + (c_.Encrypted() ? "; Secure" : "") + "\r\n";
  }

  // Points at feedback_, so the context is valid only while this Request exists; each template is
  // expanded at once.
  PageContext Context() const {
    PageContext context;
    context.logDirectory = LogDirectory();
    context.feedback = &feedback_;
    context.list = list_;
    context.pagePath = servedPath_;
    context.loginEnabled = !passwordHash_.empty();
    return context;
  }

  // Fills the answer from a file (an empty name: none was found). Pages are
  // expanded, anything else sent as it is.
  void ServeFile(const std::string& fileName, const std::string& servedAs = {}) {
    // The extension comes from servedPath_, not fileName, so a page served in place of the request
    // takes its own content type.
    if (!servedAs.empty()) servedPath_ = servedAs;
    response_.contentType = kContentTypeHtml;
    size_t dot = servedPath_.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : core::LowerCase(servedPath_.substr(dot + 1));
    bool ok = false;
    std::string content = fileName.empty() ? std::string() : ReadWholeFile(fileName, ok);
    if (!ok) return NotFound();
    response_.body.clear();
    response_.raw.reset();
    if (extension == "html" || extension == "htm") {
      const TPostData& form = session_.postData;
      // An HTML file is cut at its first NUL byte. With none, find gives npos and min keeps the
      // whole content.
      content.resize(std::min(content.size(), content.find('\0')));
      response_.body = ExpandTemplate(content, form.DomainName, form.MailBoxName, TemplateItem{}, Context());
    } else {
      // Extensions not in the table keep the text/html set above.
      for (const ContentType& t : kContentTypes)
        if (t.extension == extension) response_.contentType = t.type;
      response_.raw = std::move(content);
    }
  }

  WebAdminConnection& c_;
  WebAdminSession& session_;
  RequestHead head_;
  std::string servedPath_;
  std::string host_;
  std::string passwordHash_;
  ListQuery list_;
  Feedback feedback_;
  Response response_;
  bool heldForLater_ = false;
};

// The loop's handler: the whole state of the thread is here.
class WebAdminHandler {
 public:
  using Connection = WebAdminConnection;
  // Beyond the defaults, the handler takes the accept, admit, tick and next-due hooks.
  static constexpr unsigned kHooks = core::kAcceptedHook | core::kAdmitHook | core::kTickHook | core::kNextDueMsHook;

  std::unique_ptr<Connection> NewConnection() { return std::make_unique<Connection>(); }
  // Kept so that every log prefix for the connection shows the same socket number.
  void Accepted(Connection& c) { c.socketNumber = c.socket.Handle(); }

  // Peers off the white list are closed before a byte is sent.
  bool Admit(Connection& c) {
    // Rejected peers get no answer at all, not even an error page.
    if (core::WhiteList.Contains(c.peerIPv4)) return true;
    core::WriteLog(WebAdminLogPrefix(&c) + kUnauthorisedLog);
    return false;
  }

  // HTTP clients speak first, so nothing is sent on connect.
  std::string Greeting() { return {}; }
  std::string LogPrefix(const Connection& c) { return WebAdminLogPrefix(&c); }

  void ProcessInput(Connection& c) {
    // Once a close is pending, input is thrown away. While an answer is held, input stays buffered
    // for Tick to handle later.
    if (c.refused || c.closeWhenSent) return c.input.Clear();
    if (!c.heldAnswer.empty()) return;
    WebAdminCheckpoint.Pass("H1");
    HandleRequest(c, c.input.Held(), session_);
    WebAdminCheckpoint.Pass("H2");
    // Checked after handling, so the buffer is over the input bound only if it is still over after
    // complete requests were taken off.
    if (c.input.OverBound() && !c.refused && !c.closeWhenSent) RefuseTooLarge(c);
  }

  bool HoldsInput(const Connection& c) { return !c.heldAnswer.empty(); }

  // Held answers whose time has come go out, and the requests that waited
  // behind them are handled; connections to close are closed once their
  // answers are out.
  void Tick(std::vector<std::unique_ptr<Connection>>& connections, uint32_t) {
    SteadyTime now = std::chrono::steady_clock::now();
    for (auto& c : connections) {
      if (c->removed) continue;
      if (!c->heldAnswer.empty() && now >= c->answerAt) {
        Send(*c, std::exchange(c->heldAnswer, std::string()));
        ProcessInput(*c);
      }
      // Completes CloseAfterAnswers for connections whose queue was not empty when it ran.
      if (c->closeWhenSent && !c->refused && c->sendQueue.Empty()) {
        c->socket.ShutdownSend();
        c->refused = true;
      }
    }
  }

  // Returns 0 when a connection waits only to be shut, the time until the earliest held answer
  // otherwise (an answer due in 1500 ms gives 1500, one overdue gives 0), and UINT32_MAX when
  // nothing is due.
  uint32_t NextDueMs(const std::vector<std::unique_ptr<Connection>>& connections, uint32_t) {
    SteadyTime now = std::chrono::steady_clock::now();
    uint32_t wait = UINT32_MAX;
    for (const auto& c : connections) {
      if (c->removed) continue;
      if (c->closeWhenSent && !c->refused && c->sendQueue.Empty()) return 0;
      if (c->heldAnswer.empty()) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->answerAt - now).count();
      wait = std::min(wait, static_cast<uint32_t>(std::max<int64_t>(left, 0)));
    }
    return wait;
  }

  // Marked removed so that Tick and NextDueMs skip it.
  void Free(Connection& c) {
    c.socket.Close();
    core::FreeSendQueue(c.sendQueue);
    c.input.Clear();
    c.removed = true;
  }

 private:
  // The 413 always closes the connection, since the rest of the stream cannot be read on from.
  void RefuseTooLarge(Connection& c) {
    core::WriteLog(WebAdminLogPrefix(&c) + kTooLargeLog);
    Response response;
    response.status = kStatusTooLarge;
    response.contentType = kContentTypeHtml;
    response.body = SimplePage(kStatusTooLarge, kTooLargeText);
    Send(c, AnswerText(response, false, true));
    CloseAfterAnswers(c);
  }

  // One session for every connection of this thread: the selected domain and mailbox and the
  // logins are shared among them.
  WebAdminSession session_;
};

// Listen backlog of 8, the loop's wait of 10 seconds, and an idle limit of five minutes per
// connection.
constexpr int kListenBacklog = 8;
constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kIdleLimitMs = 5 * 60 * 1000;

std::string ListenerLogPrefix() { return WebAdminLogPrefix(nullptr); }

// Listens in clear on WebAdminListenList and with the server TLS context on WebAdminSListenList,
// each with its own default port. Requests come in 4096-byte reads into a buffer bounded by
// kMaxRequestBytes.
core::ServerVariant WebAdminVariant() {
  return core::ServerVariant{
      .name = "WebAdmin",
      .listen = {.list = &core::WebAdminListenList, .defaultPort = core::kWebAdminPort, .backlog = kListenBacklog},
      .timing = {.waitMs = kWaitMs,
                 .connectionsFirst = false,
                 .endPassAfterIO = false,
                 .firstIdleCheckMs = 10000,
                 .idleCheckPeriodMs = 5000,
                 .idleLimitMs = kIdleLimitMs},
      .input = {.receiveSize = 4096, .bound = kMaxRequestBytes},
      .texts = {.lineTooLongReply = "",
                .lineTooLongLog = kTooLargeLog,
                .idleLog = kIdleLog,
                .connectedLog = "",
                .disconnectedLog = "",
                .noValidIps = "Terminating Web Admin Server; No valid IPs given",
                .errorCreating = "Error creating socket on ",
                .errorBinding = "Error binding socket on ",
                .errorListening = "Error listening on ",
                .errorSettingEvents = "Error setting events on ",
                .errorAccepting = "Error accepting on ",
                .attached = "WebAdmin Server attached to ",
                .attachedShowsPort = true,
                .listenerLogPrefix = ListenerLogPrefix,
                .respawn = "Respawning a new WebAdmin Thread"},
      .recovery = {.checkpoint = &WebAdminCheckpoint, .respawn = StartWebAdminServer},
      .tls = {.list = &core::WebAdminSListenList, .defaultPort = core::kWebAdminsPort, .context = core::ServerTls()},
  };
}

void WebAdminServerThreadBody() { core::RunServerThread<WebAdminHandler>(WebAdminVariant()); }

}  // namespace

// Socket 0 and empty brackets when there is no connection, as in the listener's lines.
std::string WebAdminLogPrefix(const WebAdminConnection* c) {
  return core::LogTimestamp() + " WebAdmin-" + std::to_string(c ? c->socketNumber : 0) + " [" +
         (c ? c->peerIPText : std::string()) + "] ";
}

void HandleRequest(WebAdminConnection& c, std::string& buffer, WebAdminSession& session) {
  // Each pass handles one request. The loop stops at a partial request, a pending close, a held
  // answer or a removed connection.
  while (!c.removed && !c.refused && !c.closeWhenSent && c.heldAnswer.empty() && Request(c, session).Handle(buffer)) {
  }
}

// Runs the loop with WebAdminHandler in the slot's thread.
void StartWebAdminServer() { WebAdminServerThread.Start(WebAdminServerThreadBody); }

}  // namespace webadmin
