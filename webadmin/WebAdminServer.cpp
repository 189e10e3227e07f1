#include "webadmin/WebAdmin.h"

#include <optional>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "queue/QueueFiles.h"
#include "webadmin/Actions.h"
#include "webadmin/RequestChecks.h"
#include "webadmin/Templates.h"

namespace webadmin {

core::Checkpoint WebAdminCheckpoint;
core::ServerThreadSlot WebAdminServerThread;

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusNotFound = "404 Not Found";
constexpr const char* kStatusForbidden = "403 Forbidden";
constexpr const char* kStatusMisdirected = "421 Misdirected Request";
constexpr const char* kStatusTooLarge = "413 Payload Too Large";
constexpr const char* kContentTypeHtml = "text/html";

constexpr const char* kNotFoundStart =
    "<html><head>\r\n<title>404 Not Found</title>\r\n</head><body>\r\n<h1>Not Found</h1>\r\n"
    "<p>The requested URL ";
constexpr const char* kNotFoundEnd = " was not found on this server.</p>\r\n</body></html>\r\n";
constexpr const char* kForbiddenBody =
    "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1>\r\n"
    "<p>Forms of this server are accepted from its own pages only.</p></body></html>\r\n";
constexpr const char* kMisdirectedBody =
    "<html><head><title>421 Misdirected Request</title></head><body><h1>Misdirected Request</h1>\r\n"
    "<p>This server answers to its own name or address only.</p></body></html>\r\n";
constexpr const char* kTooLargeBody =
    "<html><head><title>413 Payload Too Large</title></head><body><h1>Payload Too Large</h1></body></html>\r\n";

constexpr const char* kCommandLog = ": Command: ";
constexpr const char* kUnauthorisedLog = "Connection from unauthorized IP";
constexpr const char* kOtherHostLog = "Refused request for host ";
constexpr const char* kCrossSiteLog = "Refused form posted from ";
constexpr const char* kTooLargeLog = "Request too large; disconnecting.";
constexpr const char* kIdleLog = "Idle time expired... Disconnecting";

constexpr std::string_view kLogsPrefix = "/logs/";
constexpr std::string_view kDomainMarker = "/domain/";
constexpr std::string_view kAccountMarker = "/account/";
constexpr std::string_view kMessageMarker = "/msg";
constexpr const char* kMessagePage = "Message.html";
constexpr const char* kIndexPage = "index.html";

struct ContentType {
  std::string_view extension;
  const char* type;
};
// Extensions not listed are sent as text/html.
constexpr ContentType kContentTypes[] = {
    {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"png", "image/png"},
    {"gif", "image/gif"},   {"ico", "image/x-icon"}, {"css", "text/css"},
};

// "Mon, 07 Dec 2026 23:05:02" in UTC.
std::string HttpDate() { return core::MailDateTime(platform::UtcNow()); }

std::string LogDirectory() {
  const core::TConfig* config = core::ActiveConfig();
  if (config && !config->LogDirectory().empty()) return config->LogDirectory();
  return core::ProgramDir() + "logs/";
}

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

// A served log or text file: every line shown as it is, on its own line.
std::string TextFileAsHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    for (char ch : line) {
      if (ch == '\t') out += "&#9;";
      else if (ch == '<') out += "&#60;";
      else if (ch == '>') out += "&#62;";
      else if (ch == '&') out += "&#38;";
      else out += ch;
    }
    out += "<br>\r\n";
    if (end == std::string_view::npos) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// Takes the marker and the name after it out of the path:
// "/domain/dom1/index.html" gives "dom1" and "/domain/index.html".
std::optional<std::string> TakeSelection(std::string& path, std::string_view marker) {
  size_t at = core::LowerCase(path).find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = path.substr(at + marker.size());
  path.resize(at + marker.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    path += rest;
    return rest;
  }
  path += rest.substr(slash + 1);
  return rest.substr(0, slash);
}

// Status line, Date, Content-Type (empty when nothing set one) and
// Content-Length, then the payload; sent as far as the socket takes it.
void QueueAnswer(WebAdminConnection& c, const std::string& status, const std::string& contentType,
                 const std::string& payload) {
  std::string header = "HTTP/1.1 " + status + "\r\nDate: " + HttpDate() + " GMT\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
  core::QueueSendText(c.sendQueue, header);
  if (!payload.empty()) core::QueueSendText(c.sendQueue, payload);
  core::FlushSendQueue(c);
}

// The answer to one request, and the steps that build it.
class Request {
 public:
  Request(WebAdminConnection& c, WebAdminSession& session) : c_(c), session_(session) {}

  // Returns false when the buffer does not yet hold a whole request.
  bool Handle(std::string& buffer) {
    while (buffer.compare(0, kLineEnd.size(), kLineEnd) == 0) buffer.erase(0, kLineEnd.size());
    size_t blank = buffer.find(kBlankLine);
    if (buffer.find('\r') == std::string::npos || blank == std::string::npos) return false;
    std::string_view requestLine(buffer.data(), buffer.find('\r'));
    requestPath_ = PathOf(requestLine);
    char method = buffer[0];
    std::string_view headers = HeaderBlock(buffer);
    host_ = HeaderValue(headers, "Host");
    if (method == 'G' || method == 'g') {
      Get(headers);
      buffer.erase(0, blank + kBlankLine.size());
    } else if (method == 'P' || method == 'p') {
      TPostData& form = session_.postData;
      form.Parse(buffer);
      if (static_cast<int64_t>(buffer.size() - blank - kBlankLine.size()) < form.ContentLength()) return false;
      Post(headers, buffer);
      buffer.clear();
    } else {
      core::WriteLog(WebAdminLogPrefix(&c_) + kCommandLog + method);
      buffer.clear();
    }
    Answer();
    return true;
  }

 private:
  // The text after the request line's first blank, up to the character
  // before "HTTP/"; empty without "HTTP/".
  static std::string PathOf(std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    std::string_view rest = line.substr(blank + 1);
    size_t version = rest.find("HTTP/");
    if (version == std::string_view::npos || version == 0) return {};
    return std::string(rest.substr(0, version - 1));
  }

  bool RefuseOtherHost() {
    if (IsOwnHost(host_, core::Settings.serverHostName)) return false;
    core::WriteLog(WebAdminLogPrefix(&c_) + kOtherHostLog + host_);
    Fail(kStatusMisdirected, kMisdirectedBody);
    return true;
  }

  void Fail(const char* status, const char* body) {
    response_.status = status;
    response_.contentType = kContentTypeHtml;
    response_.body = body;
  }

  void Get(std::string_view headers) {
    std::string path = requestPath_;
    if (path != session_.lastRequestPath && core::LowerCase(path).find(kLogsPrefix) == std::string::npos)
      core::WriteLog(WebAdminLogPrefix(&c_) + path);
    session_.lastRequestPath = path;
    if (RefuseOtherHost()) return;
    if (!IsSafePath(path)) return NotFound();
    TPostData& form = session_.postData;
    if (auto domain = TakeSelection(path, kDomainMarker)) form.DomainName = *domain;
    if (auto mailbox = TakeSelection(path, kAccountMarker)) form.MailBoxName = *mailbox;
    if (path == "/") path += kIndexPage;
    servedPath_ = path;
    std::string lower = core::LowerCase(path);
    std::optional<std::string> file;
    if (lower.rfind(kLogsPrefix, 0) == 0) {
      core::FlushLog();
      file = platform::ResolveUnder(LogDirectory(), path.substr(kLogsPrefix.size()));
    } else {
      file = platform::ResolveUnder(HtmlDir(), path.substr(path.empty() ? 0 : 1));
    }
    size_t message = lower.find(kMessageMarker);
    if (message != std::string::npos) return MessageView(path.substr(message + kMessageMarker.size()));
    ServeFile(file.value_or(std::string()));
  }

  void MessageView(const std::string& name) {
    queue::QueueRecord record;
    if (!queue::ReadQueueEntry(name, record)) return;
    TemplateItem item{nullptr, &record, name};
    response_.body = ExpandTemplate(ReadTemplate(PageFilePath(kMessagePage)), "", "", item, Context()) + "\r\n";
  }

  void Post(std::string_view headers, const std::string& buffer) {
    servedPath_ = requestPath_;
    if (RefuseOtherHost()) return;
    std::string origin = HeaderValue(headers, "Origin"), referer = HeaderValue(headers, "Referer");
    if (!IsSameOrigin(host_, origin, referer)) {
      core::WriteLog(WebAdminLogPrefix(&c_) + kCrossSiteLog + (origin.empty() ? referer : origin));
      return Fail(kStatusForbidden, kForbiddenBody);
    }
    ActionRequest action{session_.postData, buffer, WebAdminLogPrefix(&c_), session_.lastMailBoxError,
                         [this](const std::string& page) { ServeFile(PageFilePath(page)); }};
    RunActions(core::LowerCase(session_.postData.Action), action);
  }

  PageContext Context() const { return PageContext{session_.lastMailBoxError, LogDirectory()}; }

  void NotFound() { Fail(kStatusNotFound, ""), response_.body = kNotFoundStart + HtmlEscape(requestPath_) + kNotFoundEnd; }

  // Fills the answer from a file (an empty name: none was found). Pages are
  // expanded, logs and texts shown as lines, anything else sent as it is.
  void ServeFile(const std::string& fileName) {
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
      content.resize(std::min(content.size(), content.find('\0')));
      response_.body = ExpandTemplate(content, form.DomainName, form.MailBoxName, TemplateItem{}, Context());
    } else if (extension == "log" || extension == "txt") {
      response_.body = TextFileAsHtml(content);
    } else {
      for (const ContentType& t : kContentTypes)
        if (t.extension == extension) response_.contentType = t.type;
      response_.raw = std::move(content);
    }
  }

  void Answer() {
    QueueAnswer(c_, response_.status, response_.contentType, response_.raw ? *response_.raw : response_.body);
  }

  struct Response {
    std::string status = kStatusOk;
    std::string contentType;
    std::string body;
    std::optional<std::string> raw;
  };

  WebAdminConnection& c_;
  WebAdminSession& session_;
  std::string requestPath_;
  std::string servedPath_;
  std::string host_;
  Response response_;
};

// The loop's handler: the whole state of the thread is here.
class WebAdminHandler {
 public:
  using Connection = WebAdminConnection;
  static constexpr unsigned kHooks = core::kAcceptedHook | core::kAdmitHook;

  std::unique_ptr<Connection> NewConnection() { return std::make_unique<Connection>(); }
  void Accepted(Connection& c) { c.socketNumber = c.socket.Handle(); }

  // Peers off the white list are closed before a byte is sent.
  bool Admit(Connection& c) {
    if (core::WhiteList.Contains(c.peerIPv4)) return true;
    core::WriteLog(WebAdminLogPrefix(&c) + kUnauthorisedLog);
    return false;
  }

  std::string Greeting() { return {}; }
  std::string LogPrefix(const Connection& c) { return WebAdminLogPrefix(&c); }

  void ProcessInput(Connection& c) {
    if (c.refused) return c.input.Clear();
    WebAdminCheckpoint.Pass("H1");
    HandleRequest(c, c.input.Held(), session_);
    WebAdminCheckpoint.Pass("H2");
    if (c.input.OverBound()) RefuseTooLarge(c);
  }

  bool HoldsInput(const Connection&) { return false; }

  void Free(Connection& c) {
    c.socket.Close();
    core::FreeSendQueue(c.sendQueue);
    c.input.Clear();
    c.removed = true;
  }

 private:
  // The answer goes out, then the end of the stream; what the peer still
  // sends is read and dropped until it closes, so the answer is not lost to
  // a reset.
  void RefuseTooLarge(Connection& c) {
    core::WriteLog(WebAdminLogPrefix(&c) + kTooLargeLog);
    c.input.Clear();
    QueueAnswer(c, kStatusTooLarge, kContentTypeHtml, kTooLargeBody);
    if (!c.sendQueue.Empty()) return Free(c);
    c.socket.ShutdownSend();
    c.refused = true;
  }

  WebAdminSession session_;
};

constexpr int kListenBacklog = 8;
constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kIdleLimitMs = 5 * 60 * 1000;

std::string ListenerLogPrefix() { return WebAdminLogPrefix(nullptr); }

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
  };
}

void WebAdminServerThreadBody() { core::RunServerThread<WebAdminHandler>(WebAdminVariant()); }

}  // namespace

std::string WebAdminLogPrefix(const WebAdminConnection* c) {
  return core::LogTimestamp() + " WebAdmin-" + std::to_string(c ? c->socketNumber : 0) + " [" +
         (c ? c->peerIPText : std::string()) + "] ";
}

void HandleRequest(WebAdminConnection& c, std::string& buffer, WebAdminSession& session) {
  while (!c.removed && Request(c, session).Handle(buffer)) {
  }
}

void StartWebAdminServer() { WebAdminServerThread.Start(WebAdminServerThreadBody); }

}  // namespace webadmin
