#include "webadmin/PostData.h"

#include "core/TextUtil.h"

namespace webadmin {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kContentLengthNames[] = {"content-length", "content_length", "contentlength"};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view HeaderBlock(std::string_view request) {
  size_t end = request.find(kBlankLine);
  return end == std::string_view::npos ? request : request.substr(0, end);
}

std::string HeaderValue(std::string_view headerBlock, std::string_view name) {
  size_t start = headerBlock.find('\n');  // past the request line
  while (start != std::string_view::npos && start < headerBlock.size()) {
    size_t end = headerBlock.find('\n', start + 1);
    std::string_view line = headerBlock.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && core::EqualsNoCase(Trimmed(line.substr(0, colon)), name))
      return std::string(Trimmed(line.substr(colon + 1)));
    start = end;
  }
  return {};
}

int64_t ParseContentLength(std::string_view headerBlock) {
  for (std::string_view name : kContentLengthNames) {
    std::string value = HeaderValue(headerBlock, name);
    if (value.empty()) continue;
    int64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9' || n > (int64_t{1} << 40)) return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

void TPostData::Parse(std::string_view request) {
  size_t blank = request.find(kBlankLine);
  contentLength_ = ParseContentLength(HeaderBlock(request));
  body_ = blank == std::string_view::npos ? std::string() : std::string(request.substr(blank + kBlankLine.size()));
  if (contentLength_ > 0 && body_.size() > static_cast<uint64_t>(contentLength_))
    body_.resize(static_cast<size_t>(contentLength_));
  struct Field {
    const char* name;
    std::string TPostData::*value;
  };
  static constexpr Field kFields[] = {
      {"Action", &TPostData::Action},
      {"AliasList", &TPostData::AliasList},
      {"CopyTo", &TPostData::CopyTo},
      {"DomainName", &TPostData::DomainName},
      {"MailBoxName", &TPostData::MailBoxName},
      {"MailBoxPassword", &TPostData::MailBoxPassword},
      {"QFileName", &TPostData::QFileName},
      {"QSource", &TPostData::QSource},
      {"QDestination", &TPostData::QDestination},
      {"QNextRetry", &TPostData::QNextRetry},
      {"QLastError", &TPostData::QLastError},
      {"QWarning", &TPostData::QWarning},
      {"RelayTo", &TPostData::RelayTo},
      {"ResolveTo", &TPostData::ResolveTo},
      {"WebMasterAccount", &TPostData::WebMasterAccount},
  };
  for (const Field& f : kFields) this->*f.value = FormValue(f.name);
}

// Fields are matched whole: "OtherDomainName=" never fills DomainName.
std::string TPostData::FormValue(std::string_view name) const {
  std::string_view body = body_;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view item = body.substr(0, amp);
    size_t equals = item.find('=');
    if (core::EqualsNoCase(item.substr(0, equals), name))
      return equals == std::string_view::npos ? std::string() : core::DecodeFormValue(item.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace webadmin
