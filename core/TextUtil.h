// Small text helpers shared by the servers.
#pragma once

#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace core {

// Text after / before the first "@"; empty when there is none.
std::string DomainOf(std::string_view address);
std::string LocalPartOf(std::string_view address);

// "ddd, dd MMM yyyy HH:mm:ss" of the current local time, English names, no
// zone (Mon, 07 Dec 2026 23:05:02); the same of any time.
std::string MailDateTime();
std::string MailDateTime(const platform::LocalTime& t);
// The last two decimal digits, with a leading zero: 7 is "07", 2026 "26".
std::string TwoDigits(int n);

// Decodes one value of a form as browsers send it
// (application/x-www-form-urlencoded): "+" is a blank and every "%xx" the
// byte it names, decoded once; bytes are kept as they are (UTF-8 stays
// UTF-8, control characters included: the caller checks what it takes). A
// "%" without two hexadecimal digits after it stays as it is.
std::string DecodeFormValue(std::string_view text);

std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
// Case-insensitive ASCII comparison and search.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);
// Cut to at most n characters (counted strings of the records).
std::string Truncated(std::string_view text, size_t n);
// Client text for a log line: cut to n characters, control bytes as "?".
std::string Printable(std::string_view text, size_t n = 100);
// Parses a signed decimal integer: leading blanks allowed, nothing after the
// digits. False when the text is not such a number or does not fit 32 bits.
bool ParseInt32(std::string_view text, int32_t& value);
// Base64 (RFC 4648, with padding). DecodeBase64 is strict: false on any
// byte outside the alphabet, a wrong length or misplaced padding.
std::string EncodeBase64(std::string_view bytes);
bool DecodeBase64(std::string_view text, std::string& bytes);

}  // namespace core
