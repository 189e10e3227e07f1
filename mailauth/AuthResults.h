// The Authentication-Results header field (RFC 8601) this server adds to
// every message whose sender it checked, and the removal of fields that
// claim to come from this server before it does (RFC 8601 5).
#pragma once

#include <string>
#include <string_view>

#include "mailauth/MessageCheck.h"

namespace mailauth {

// The whole field, folded, ending CR LF: spf=, dkim= (one per signature,
// "none" without any), dmarc=.
std::string AuthenticationResults(std::string_view authservId, const CheckVerdict& verdict);

// The header block without the Authentication-Results fields whose
// authserv-id is this server's; removed counts them.
std::string WithoutOwnAuthResults(std::string_view header, std::string_view authservId, size_t& removed);

// A text made safe inside an RFC 8601 comment: no parentheses or
// backslashes unescaped, no control characters.
std::string CommentText(std::string_view text);

}  // namespace mailauth
