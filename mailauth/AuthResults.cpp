/*
 * Builds the Authentication-Results field from a check verdict, and removes earlier fields that
 * carry this server's authserv-id. AuthenticationResults writes one spf clause, one dkim clause
 * per outcome (or dkim=none) and one dmarc clause, each on its own folded line. Comments go
 * through CommentText and property values through Value, which quotes only when it must.
 * WithoutOwnAuthResults walks the fields from SplitHeader, reads each one's authserv-id with
 * AuthservId, and keeps the raw bytes of every other field in order.
 */
#include "mailauth/AuthResults.h"

#include <algorithm>

#include "core/TextUtil.h"
#include "mailauth/Canonical.h"

namespace mailauth {
namespace {

constexpr char kFieldName[] = "Authentication-Results";
// The cut is made on the source text before escaping, so an escaped comment can reach 400
// characters when every byte gains a backslash.
constexpr size_t kMaxComment = 200;

bool PlainValueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".-_+=@").find(c) != std::string_view::npos;
}

// A property value: as it is when it needs no quoting, else a quoted string.
std::string Value(std::string_view text) {
  // Empty text takes the quoted path and gives "", so a property is never left without a value.
  if (!text.empty() && std::all_of(text.begin(), text.end(), PlainValueChar)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Control bytes and DEL are dropped, not replaced, so a value of a, LF, b comes out as "ab".
    if (b < 0x20 || b == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Comment(std::string_view text) {
  if (text.empty()) return {};
  // Cutting before escaping means a backslash pair is never split; an empty reason adds nothing,
  // not "()".
  return " (" + CommentText(text.substr(0, kMaxComment)) + ")";
}

// The authserv-id: the first word of the value, comments and white space
// before it skipped; "" when there is none (a comment left open, say).
std::string AuthservId(std::string_view value) {
  std::string text = Unfold(value);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
    } else if (text[i] == '(') {
      // Nested comments are counted: in "(a (b) c) example.com" depth goes 1, 2, 1, 0, and the
      // loop stops on the last ")", which the next step skips.
      int depth = 0;
      for (; i < text.size(); ++i) {
        // A backslash skips the character after it, so "\)" does not close the comment.
        if (text[i] == '\\') ++i;
        else if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) break;
      }
      if (i >= text.size()) return {};
      ++i;
    } else {
      break;
    }
  }
  size_t end = i;
  while (end < text.size() && text[end] != ';' && text[end] != ' ' && text[end] != '\t' && text[end] != '(') ++end;
  std::string id = text.substr(i, end - i);
  // Only the surrounding quotes are taken off; backslashes inside a quoted id stay.
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
  return id;
}

}  // namespace

std::string CommentText(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += ' ';
      continue;
    }
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string AuthenticationResults(std::string_view authservId, const CheckVerdict& v) {
  std::string field = std::string(kFieldName) + ": " + std::string(authservId) + ";\r\n\tspf=" +
                      SpfResultName(v.spf.result);
  // The SPF explanation takes the place of the reason only on a fail that has one.
  std::string spfWhy = v.spf.result == SpfResult::kFail && !v.spf.explanation.empty() ? v.spf.explanation : v.spf.reason;
  field += Comment(spfWhy);
  if (v.spf.identity == "helo")
    field += " smtp.helo=" + Value(v.spf.domain);
  else
    field += " smtp.mailfrom=" + Value(v.spf.sender);
  if (v.dkim.empty()) field += ";\r\n\tdkim=none";
  for (const DkimOutcome& d : v.dkim) {
    field += ";\r\n\tdkim=" + std::string(DkimResultName(d.result)) + Comment(d.reason);
    if (!d.domain.empty()) field += " header.d=" + Value(d.domain);
    if (!d.selector.empty()) field += " header.s=" + Value(d.selector);
    if (!d.algorithm.empty()) field += " header.a=" + Value(d.algorithm);
    if (!d.signaturePrefix.empty()) field += " header.b=" + Value(d.signaturePrefix);
  }
  field += ";\r\n\tdmarc=" + std::string(DmarcResultName(v.dmarc.result));
  std::string dmarcWhy = v.dmarc.reason;
  if (!v.dmarc.policyDomain.empty())
    dmarcWhy = "p=" + std::string(DmarcPolicyName(v.dmarc.policy)) + " dis=" +
               core::UpperCase(DmarcPolicyName(v.dmarc.disposition)) + "; " + dmarcWhy;
  field += Comment(dmarcWhy);
  if (!v.dmarc.fromDomain.empty()) field += " header.from=" + Value(v.dmarc.fromDomain);
  return field + "\r\n";
}

std::string WithoutOwnAuthResults(std::string_view header, std::string_view authservId, size_t& removed) {
  removed = 0;
  std::string out;
  out.reserve(header.size());
  for (const HeaderField& field : SplitHeader(header)) {
    // The field name and the id are both compared without case, so only fields naming this server
    // are dropped.
    if (core::EqualsNoCase(field.name, kFieldName) && core::EqualsNoCase(AuthservId(FieldValue(field)), authservId)) {
      ++removed;
      continue;
    }
    // raw holds the field with its folds and final CR LF, so kept fields come out byte for byte.
    out.append(field.raw);
  }
  return out;
}

}  // namespace mailauth
