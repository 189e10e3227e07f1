/*
 * Turns a client's command into a Command, read from its parts: lines at even indices and the
 * literals between them at odd ones. ParseCommand checks the tag, takes the command name and an
 * optional UID prefix, and then runs the matching argument parser from kGrammar; each parser moves
 * one Reader cursor along and must leave it at the very end. SEARCH keys are read recursively with
 * a depth bound, and lists are capped by kMaxListItems. While a command is still arriving,
 * MarkerAtEnd and RoleOfNextLiteral decide whether an announced literal is APPEND's message, and
 * CommandFramer::Announce checks it against the size limits. Dates are read to days or seconds
 * since 1970, and written back as UTC.
 */
#include "imap/Parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace imap {
namespace {

// Search keys nest through parentheses, NOT and OR; deeper programs are
// refused rather than followed down the stack.
constexpr int kMaxSearchDepth = 32;
// More fetch items, sequence ranges or header field names than any client
// sends.
constexpr size_t kMaxListItems = 1000;

// Month names in calendar order, so the index plus one is the month number. Parsing matches them
// in upper case; FormatDateTime keeps the first letter and lowers the other two, so "JUL" becomes
// "Jul".
constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Refuses controls, space, DEL, bytes above 0x7e and the atom specials. ']' is refused here so
// that it can close a section such as "BODY[TEXT]"; IsAStringChar lets it back in.
bool IsAtomChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7f) return false;
  return c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\' && c != ']';
}

// Astrings may hold ']', and LIST patterns may also hold the % and * wildcards.
bool IsAStringChar(char c) { return IsAtomChar(c) || c == ']'; }
bool IsListChar(char c) { return IsAStringChar(c) || c == '%' || c == '*'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Compares byte by byte, ignoring ASCII case; texts of different lengths are never equal, so this
// is a whole-word match and never a prefix match.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Moves January and February to the end of the year before, so that the year starts in March and
  // the leap day comes last. Trace for 1970-01-01: year 1969, era 4, yoe 369, doy (153*10+2)/5 =
  // 306, doe 134685+92-3+306 = 135080, and 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Rounds the division toward minus infinity, so years before year 0 fall into the era before.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Days before the month in the March-based year: month m after March adds (153*m+2)/5, so March
  // gives 0 and April gives 31.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Succeeds only when all length bytes form the number. For example "19x6" with length 4 fails, and
// so does a field that runs past the end of the text.
bool ParseFixed(std::string_view text, size_t at, size_t length, int& value) {
  if (at + length > text.size()) return false;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
  return error == std::errc() && end == text.data() + at + length;
}

// "17-Jul-1996" or " 7-Jul-1996" (date-day-fixed) or "7-Jul-1996"; the rest
// of the text after it in rest.
std::optional<int64_t> ParseDayMonthYear(std::string_view text, std::string_view& rest) {
  // The dash can only be at index 1 ("7-Jul-1996") or at index 2 ("17-Jul-1996" or the
  // space-padded " 7-Jul-1996").
  size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  std::string_view dayText = text.substr(0, dash);
  // Drops the padding space of the fixed-width day form, so " 7" is read as 7.
  if (dayText.front() == ' ') dayText.remove_prefix(1);
  int day = 0;
  if (dayText.empty() || !ParseFixed(dayText, 0, dayText.size(), day)) return std::nullopt;
  // After the dash come three month letters, a second dash and a four-digit year, nine bytes in
  // all. In "17-Jul-1996" dash is 2, text[6] is '-', the year is read from 7 to 10, and rest
  // starts at 11.
  if (text.size() < dash + 9 || text[dash + 4] != '-') return std::nullopt;
  const std::string month = Upper(text.substr(dash + 1, 3));
  const auto found = std::find(std::begin(kMonths), std::end(kMonths), month);
  if (found == std::end(kMonths)) return std::nullopt;
  int year = 0;
  if (!ParseFixed(text, dash + 5, 4, year)) return std::nullopt;
  const auto monthNumber = static_cast<unsigned>(found - std::begin(kMonths) + 1);
  // The day is only checked to be between 1 and 31.
  if (day < 1 || day > 31) return std::nullopt;
  rest = text.substr(dash + 9);
  return DaysFromCivil(year, monthNumber, static_cast<unsigned>(day));
}

// Reads a command's parts: the lines and the literals between them.
class Reader {
 public:
  // The part at index spooled (APPEND's message, kept in a file) is empty
  // here whatever its size.
  explicit Reader(const std::vector<std::string>& parts, size_t spooled = SIZE_MAX)
      : parts_(parts), spooled_(spooled) {}

  // Literals never end a command, because Literal() needs a line part after the literal. So the
  // end comes when no parts are left, or at the end of the last line. At the end of an earlier
  // line a literal still follows, and that is not the end.
  bool AtEnd() const { return part_ >= parts_.size() || (IsLine() && at_ >= Line().size() && part_ + 1 >= parts_.size()); }
  // At the end of the present line (a literal may follow).
  bool AtLineEnd() const { return !IsLine() || at_ >= Line().size(); }
  // Gives '\0' at the end of a line and while the cursor is on a literal part, so every character
  // test fails there.
  char Peek() const { return AtLineEnd() ? '\0' : Line()[at_]; }
  bool Take(char c) {
    // The AtLineEnd test keeps Take('\0') from matching the '\0' that Peek returns at a line end.
    if (Peek() != c || AtLineEnd()) return false;
    ++at_;
    return true;
  }
  bool Space() { return Take(' '); }
  // Puts the cursor at the end of the last part so that AtEnd() holds. Search uses this to accept
  // a command whose charset it will not read, without parsing the keys.
  void SkipRest() {
    part_ = parts_.empty() ? 0 : parts_.size() - 1;
    at_ = IsLine() ? Line().size() : 0;
  }
  // A case-insensitive match of the next bytes; it does not need a word boundary after them.
  // Callers that need a separator add it to the word, as Search does with "CHARSET ".
  bool TakeWord(std::string_view word) {
    if (!IsLine() || Line().size() - at_ < word.size() || !Same(Line().substr(at_, word.size()), word)) return false;
    at_ += word.size();
    return true;
  }

  // Takes the longest run of accepted bytes on the present line. It returns an empty view inside a
  // literal part, and the view points into parts_.
  template <typename Accept>
  std::string_view Run(Accept accept) {
    if (!IsLine()) return {};
    const size_t start = at_;
    while (at_ < Line().size() && accept(Line()[at_])) ++at_;
    return Line().substr(start, at_ - start);
  }

  std::optional<std::string> Atom() {
    std::string_view atom = Run(IsAtomChar);
    if (atom.empty()) return std::nullopt;
    return std::string(atom);
  }
  // Nothing is taken when there are no digits, and a value too large for 64 bits makes from_chars
  // report an error; both give nullopt.
  std::optional<uint64_t> Number() {
    std::string_view digits = Run(IsDigit);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  // nonZero is for message numbers and section part numbers, where 0 is not a valid value.
  std::optional<uint32_t> Number32(bool nonZero = false) {
    const auto value = Number();
    if (!value || *value > UINT32_MAX || (nonZero && *value == 0)) return std::nullopt;
    return static_cast<uint32_t>(*value);
  }

  // Quoted string or literal.
  std::optional<std::string> String() {
    if (Peek() == '"') return Quoted();
    if (Peek() == '{') return Literal();
    return std::nullopt;
  }
  std::optional<std::string> AString() {
    if (Peek() == '"' || Peek() == '{') return String();
    std::string_view text = Run(IsAStringChar);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  // NIL is matched in any case. It gives an empty string with nil set, so that the caller can tell
  // NIL apart from "".
  std::optional<std::string> NString(bool& nil) {
    nil = false;
    if (TakeWord("NIL")) {
      nil = true;
      return std::string();
    }
    return String();
  }
  // A LIST pattern: like an astring, with the wildcards.
  std::optional<std::string> ListMailbox() {
    if (Peek() == '"' || Peek() == '{') return String();
    std::string_view text = Run(IsListChar);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }

 private:
  // The parts alternate: line, literal, line, and so on. Even indices are lines and odd indices
  // are literals, and a literal is never read with Line() as text.
  bool IsLine() const { return part_ < parts_.size() && part_ % 2 == 0; }
  std::string_view Line() const { return parts_[part_]; }

  std::optional<std::string> Quoted() {
    Take('"');
    std::string text;
    while (!AtLineEnd()) {
      char c = Line()[at_++];
      if (c == '"') return text;
      if (c == '\\') {
        if (AtLineEnd()) return std::nullopt;
        c = Line()[at_++];
        if (c != '"' && c != '\\') return std::nullopt;
      }
      text += c;
    }
    return std::nullopt;
  }

  // "{n}" or "{n+}" must end its line; the literal is the next part.
  std::optional<std::string> Literal() {
    // The marker must be all that is left of the line, so "{5} x" fails. A line part must follow
    // the literal. The literal's length must equal the announced size, except for the spooled
    // part, which is empty here. For example, with parts {"a LOGIN {4}", "user", " pw"}, the
    // cursor moves to part 2 at offset 0.
    const auto marker = MarkerAtEnd(Line().substr(at_));
    if (!marker || part_ + 2 >= parts_.size()) return std::nullopt;
    if (part_ + 1 != spooled_ && parts_[part_ + 1].size() != marker->size) return std::nullopt;
    std::string text = parts_[part_ + 1];
    part_ += 2;
    at_ = 0;
    return text;
  }

  // Only a reference is held: the Reader must not outlive the parts vector it was given.
  const std::vector<std::string>& parts_;
  size_t spooled_;
  size_t part_ = 0;
  size_t at_ = 0;
};

// ------------------------------------------------------------- arguments

std::optional<SequenceSet> Sequence(Reader& in) {
  // '*' becomes 0, a value that Number32(true) never returns for a real number;
  // SequenceSet::Contains maps 0 to the largest number. For example, "1:*,5" gives the ranges
  // (1,0) and (5,5).
  SequenceSet set;
  const auto value = [&in]() -> std::optional<uint32_t> {
    if (in.Take('*')) return 0;
    return in.Number32(true);
  };
  do {
    const auto first = value();
    if (!first) return std::nullopt;
    uint32_t last = *first;
    if (in.Take(':')) {
      const auto end = value();
      if (!end) return std::nullopt;
      last = *end;
    }
    set.ranges.emplace_back(*first, last);
    // Allows up to ten times kMaxListItems ranges, that is 10000.
    if (set.ranges.size() > kMaxListItems * 10) return std::nullopt;
  } while (in.Take(','));
  return set;
}

// A flag: "\Seen" and the other system flags, or a keyword atom.
std::optional<std::string> FlagWord(Reader& in) {
  // A leading backslash is kept in front of the atom, so "\Seen" stays "\Seen". Because '*' is not
  // an atom character, "\*" fails.
  const bool system = in.Take('\\');
  auto atom = in.Atom();
  if (!atom) return std::nullopt;
  return system ? "\\" + *atom : *atom;
}

// An empty "()" is valid. Known flags become bits in command.flags. An unknown backslash word
// makes the command fail, "\Recent" is dropped without error, and keywords beyond kMaxListItems
// are dropped without error.
bool FlagList(Reader& in, Command& command) {
  if (!in.Take('(')) return false;
  if (in.Take(')')) return true;
  do {
    const auto word = FlagWord(in);
    if (!word) return false;
    if (const uint32_t flag = FlagNamed(*word)) {
      command.flags |= flag;
    } else if ((*word)[0] == '\\' && !Same(*word, "\\Recent")) {
      return false;  // no such system flag
    } else if (!Same(*word, "\\Recent") && command.keywords.size() < kMaxListItems) {
      command.keywords.push_back(*word);
    }
  } while (in.Space());
  return in.Take(')');
}

// Atoms are stored in upper case. "()" gives an empty vector, and a list longer than kMaxListItems
// fails.
std::optional<std::vector<std::string>> AtomList(Reader& in) {
  std::vector<std::string> atoms;
  if (!in.Take('(')) return std::nullopt;
  if (in.Take(')')) return atoms;
  do {
    auto atom = in.Atom();
    if (!atom || atoms.size() >= kMaxListItems) return std::nullopt;
    atoms.push_back(Upper(*atom));
  } while (in.Space());
  if (!in.Take(')')) return std::nullopt;
  return atoms;
}

// "[" section "]": "1.2.HEADER.FIELDS (A B)", "TEXT", "3.MIME", "".
bool SectionParts(Reader& in, Section& section) {
  // "[]" means the whole message. A part list that closes right after a number, as in "[1.2]",
  // returns at once. Otherwise a text word follows the last dot, as in "[1.2.HEADER]", which gives
  // parts {1,2} and kHeader.
  if (!in.Take('[')) return false;
  if (in.Take(']')) return true;
  while (IsDigit(in.Peek())) {
    const auto part = in.Number32(true);
    // Each part number must be non-zero, and at most 100 levels are read.
    if (!part || section.part.size() >= 100) return false;
    section.part.push_back(*part);
    if (!in.Take('.')) return in.Take(']');
  }
  // Dots are taken into the word, so "HEADER.FIELDS.NOT" is read as one word and compared whole.
  const auto word = in.Run([](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '.'; });
  const std::string text = Upper(word);
  if (text == "HEADER") {
    section.text = Section::Text::kHeader;
  } else if (text == "TEXT") {
    section.text = Section::Text::kText;
  } else if (text == "MIME" && !section.part.empty()) {
    section.text = Section::Text::kMime;
  } else if (text == "HEADER.FIELDS" || text == "HEADER.FIELDS.NOT") {
    section.text = text == "HEADER.FIELDS" ? Section::Text::kHeaderFields : Section::Text::kHeaderFieldsNot;
    // The field names follow after one space, in parentheses. Each must be a non-empty astring,
    // and it is stored in upper case so that it can be compared without case later.
    if (!in.Space() || !in.Take('(')) return false;
    do {
      const auto field = in.AString();
      if (!field || field->empty() || section.fields.size() >= kMaxListItems) return false;
      section.fields.push_back(Upper(*field));
    } while (in.Space());
    if (!in.Take(')')) return false;
  } else {
    return false;
  }
  return in.Take(']');
}

std::optional<FetchItem> FetchAtt(Reader& in) {
  // The name takes letters, digits and dots, so "RFC822.SIZE" and "BODY.PEEK" arrive as one word,
  // and '[' ends the name.
  const auto name = in.Run([](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; });
  const std::string word = Upper(name);
  FetchItem item;
  using Kind = FetchItem::Kind;
  static const struct {
    const char* word;
    Kind kind;
  } kSimple[] = {{"FLAGS", Kind::kFlags},         {"INTERNALDATE", Kind::kInternalDate},
                 {"RFC822.SIZE", Kind::kRfc822Size}, {"ENVELOPE", Kind::kEnvelope},
                 {"BODYSTRUCTURE", Kind::kBodyStructure}, {"UID", Kind::kUid},
                 {"RFC822", Kind::kRfc822},       {"RFC822.HEADER", Kind::kRfc822Header},
                 {"RFC822.TEXT", Kind::kRfc822Text}};
  if (word == "BODY" || word == "BODY.PEEK") {
    // A BODY without a section is the structure item. BODY.PEEK always needs a section.
    if (in.Peek() != '[') {
      if (word == "BODY.PEEK") return std::nullopt;
      item.kind = Kind::kBody;
      return item;
    }
    item.kind = Kind::kSection;
    item.peek = word == "BODY.PEEK";
    if (!SectionParts(in, item.section)) return std::nullopt;
    // The partial range is "<offset.length>": the offset may be 0, but the length may not. For
    // example, "BODY[]<0.1024>" gives partial (0, 1024).
    if (in.Take('<')) {
      const auto offset = in.Number32();
      if (!offset || !in.Take('.')) return std::nullopt;
      const auto length = in.Number32(true);
      if (!length || !in.Take('>')) return std::nullopt;
      item.partial = std::pair{*offset, *length};
    }
    return item;
  }
  for (const auto& simple : kSimple) {
    if (word == simple.word) {
      item.kind = simple.kind;
      return item;
    }
  }
  return std::nullopt;
}

// ALL, FAST and FULL, a single item or a list of them.
bool FetchItems(Reader& in, std::vector<FetchItem>& items) {
  using Kind = FetchItem::Kind;
  // ALL, FAST and FULL expand into their item kinds, and only at the top; inside a list, FetchAtt
  // refuses them. Without '(' exactly one item is read, because the loop continues only while list
  // is true.
  const std::vector<Kind> fast{Kind::kFlags, Kind::kInternalDate, Kind::kRfc822Size};
  const auto macro = [&](std::vector<Kind> kinds) {
    for (Kind kind : kinds) {
      FetchItem item;
      item.kind = kind;
      items.push_back(std::move(item));
    }
    return true;
  };
  if (in.TakeWord("ALL")) return macro({Kind::kFlags, Kind::kInternalDate, Kind::kRfc822Size, Kind::kEnvelope});
  if (in.TakeWord("FAST")) return macro(fast);
  if (in.TakeWord("FULL"))
    return macro({Kind::kFlags, Kind::kInternalDate, Kind::kRfc822Size, Kind::kEnvelope, Kind::kBody});
  const bool list = in.Take('(');
  do {
    auto item = FetchAtt(in);
    if (!item || items.size() >= kMaxListItems) return false;
    items.push_back(std::move(*item));
  } while (list && in.Space());
  return !list || in.Take(')');
}

// ------------------------------------------------------------------ SEARCH

bool SearchKeys(Reader& in, std::vector<SearchKey>& keys, int depth, bool inParens);

std::optional<SearchKey> SearchKeyOne(Reader& in, int depth) {
  using Kind = SearchKey::Kind;
  // The depth is checked as each key is entered. Parentheses, NOT and OR each pass depth + 1 on,
  // so a program nested more than kMaxSearchDepth levels fails.
  if (depth > kMaxSearchDepth) return std::nullopt;
  SearchKey key;
  // A parenthesized group becomes one kAnd key. SearchKeys reads the keys inside, and the ')' is
  // taken here.
  if (in.Take('(')) {
    key.kind = Kind::kAnd;
    if (!SearchKeys(in, key.children, depth + 1, true) || !in.Take(')')) return std::nullopt;
    return key;
  }
  // A digit or '*' starts a key that is a bare sequence set, such as "1:5,*".
  if (IsDigit(in.Peek()) || in.Peek() == '*') {
    auto set = Sequence(in);
    if (!set) return std::nullopt;
    key.kind = Kind::kSequence;
    key.sequence = std::move(*set);
    return key;
  }
  const auto atom = in.Atom();
  if (!atom) return std::nullopt;
  const std::string word = Upper(*atom);
  static const struct {
    const char* word;
    Kind kind;
    uint32_t flag;
  } kFlagKeys[] = {{"ANSWERED", Kind::kFlag, kAnswered},     {"DELETED", Kind::kFlag, kDeleted},
                   {"DRAFT", Kind::kFlag, kDraft},           {"FLAGGED", Kind::kFlag, kFlagged},
                   {"SEEN", Kind::kFlag, kSeen},             {"UNANSWERED", Kind::kNoFlag, kAnswered},
                   {"UNDELETED", Kind::kNoFlag, kDeleted},   {"UNDRAFT", Kind::kNoFlag, kDraft},
                   {"UNFLAGGED", Kind::kNoFlag, kFlagged},   {"UNSEEN", Kind::kNoFlag, kSeen},
                   {"ALL", Kind::kAll, 0},                   {"NEW", Kind::kNew, 0},
                   {"OLD", Kind::kOld, 0},                   {"RECENT", Kind::kRecent, 0}};
  for (const auto& flagKey : kFlagKeys) {
    if (word == flagKey.word) {
      key.kind = flagKey.kind;
      key.flag = flagKey.flag;
      return key;
    }
  }
  static const struct {
    const char* word;
    Kind kind;
  } kStringKeys[] = {{"FROM", Kind::kFrom}, {"TO", Kind::kTo},     {"CC", Kind::kCc},
                     {"BCC", Kind::kBcc},   {"SUBJECT", Kind::kSubject}, {"BODY", Kind::kBody},
                     {"TEXT", Kind::kText}, {"KEYWORD", Kind::kKeyword}, {"UNKEYWORD", Kind::kUnkeyword}};
  for (const auto& stringKey : kStringKeys) {
    if (word != stringKey.word) continue;
    key.kind = stringKey.kind;
    // KEYWORD and UNKEYWORD take a flag word, which may start with a backslash; the other keys
    // take an astring. A missing space gives nullopt and fails the key.
    const auto text = in.Space() ? (key.kind == Kind::kKeyword || key.kind == Kind::kUnkeyword ? FlagWord(in) : in.AString())
                                 : std::nullopt;
    if (!text) return std::nullopt;
    key.text = *text;
    if (key.kind == Kind::kKeyword || key.kind == Kind::kUnkeyword) {
      // $Forwarded is a keyword kept in the file names.
      if (const uint32_t flag = FlagNamed(key.text)) {
        key.kind = key.kind == Kind::kKeyword ? Kind::kFlag : Kind::kNoFlag;
        key.flag = flag;
        key.text.clear();
      }
    }
    return key;
  }
  static const struct {
    const char* word;
    Kind kind;
  } kDateKeys[] = {{"BEFORE", Kind::kBefore},         {"ON", Kind::kOn},
                   {"SINCE", Kind::kSince},           {"SENTBEFORE", Kind::kSentBefore},
                   {"SENTON", Kind::kSentOn},         {"SENTSINCE", Kind::kSentSince}};
  for (const auto& dateKey : kDateKeys) {
    if (word != dateKey.word) continue;
    key.kind = dateKey.kind;
    if (!in.Space()) return std::nullopt;
    // The date may be quoted, or a bare run of atom characters; dashes are atom characters, so
    // "1-Feb-1994" is read whole. ParseDate refuses anything after the date.
    const auto text = in.Peek() == '"' ? in.String() : std::optional<std::string>(std::string(in.Run(IsAtomChar)));
    const auto date = text ? ParseDate(*text) : std::nullopt;
    if (!date) return std::nullopt;
    key.date = *date;
    return key;
  }
  if (word == "LARGER" || word == "SMALLER") {
    key.kind = word == "LARGER" ? Kind::kLarger : Kind::kSmaller;
    const auto size = in.Space() ? in.Number() : std::nullopt;
    if (!size) return std::nullopt;
    key.size = *size;
    return key;
  }
  if (word == "HEADER") {
    key.kind = Kind::kHeader;
    const auto field = in.Space() ? in.AString() : std::nullopt;
    // The value is read only when a field name was read and a space follows. The field name is
    // stored in upper case, and the value as it was sent.
    const auto text = field && in.Space() ? in.AString() : std::nullopt;
    if (!text) return std::nullopt;
    key.field = Upper(*field);
    key.text = *text;
    return key;
  }
  if (word == "UID") {
    key.kind = Kind::kUid;
    auto set = in.Space() ? Sequence(in) : std::nullopt;
    if (!set) return std::nullopt;
    key.sequence = std::move(*set);
    return key;
  }
  if (word == "NOT") {
    key.kind = Kind::kNot;
    auto child = in.Space() ? SearchKeyOne(in, depth + 1) : std::nullopt;
    if (!child) return std::nullopt;
    key.children.push_back(std::move(*child));
    return key;
  }
  if (word == "OR") {
    key.kind = Kind::kOr;
    // OR always takes exactly two keys, each after a space and one level deeper.
    for (int i = 0; i < 2; ++i) {
      auto child = in.Space() ? SearchKeyOne(in, depth + 1) : std::nullopt;
      if (!child) return std::nullopt;
      key.children.push_back(std::move(*child));
    }
    return key;
  }
  return std::nullopt;
}

// Keys are separated by single spaces. At the top level the keys must use up the whole command.
// Inside parentheses the caller takes the closing ')', so reaching it is enough here.
bool SearchKeys(Reader& in, std::vector<SearchKey>& keys, int depth, bool inParens) {
  do {
    if (keys.size() >= kMaxListItems) return false;
    auto key = SearchKeyOne(in, depth);
    if (!key) return false;
    keys.push_back(std::move(*key));
  } while (in.Space());
  return inParens || in.AtEnd();
}

// ---------------------------------------------------------------- commands

using ArgumentParser = bool (*)(Reader&, Command&);

bool NoArguments(Reader&, Command&) { return true; }

// n astrings, separated by blanks.
template <int N>
bool AStrings(Reader& in, Command& command) {
  for (int i = 0; i < N; ++i) {
    if (!in.Space()) return false;
    auto text = in.AString();
    if (!text) return false;
    command.strings.push_back(std::move(*text));
  }
  return true;
}

// SELECT, EXAMINE and CREATE take a mailbox and optional parameters
// (CONDSTORE, USE) that are left unused.
bool MailboxWithParameters(Reader& in, Command& command) {
  // The parameter list is skipped by counting parentheses, and the list may hold only spaces,
  // astrings and nested lists. For "SELECT INBOX (CONDSTORE)", depth goes 1, then "CONDSTORE" is
  // read, then ')' gives 0. A line that ends while a list is still open fails.
  if (!AStrings<1>(in, command)) return false;
  if (in.Space()) {
    if (!in.Take('(')) return false;
    int depth = 1;
    while (depth > 0 && !in.AtLineEnd()) {
      if (in.Take('(')) {
        ++depth;
      } else if (in.Take(')')) {
        --depth;
      } else if (!in.Space() && !in.AString()) {
        return false;
      }
    }
    return depth == 0;
  }
  return true;
}

bool Authenticate(Reader& in, Command& command) {
  // The mechanism is stored in upper case as atoms[0]. The optional initial response may hold only
  // base64 characters and '=', and it is stored in strings.
  const auto mechanism = in.Space() ? in.Atom() : std::nullopt;
  if (!mechanism) return false;
  command.atoms.push_back(Upper(*mechanism));
  if (in.Space()) {  // SASL-IR's initial response, base64 or "="
    const auto response = in.Run([](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; });
    if (response.empty()) return false;
    command.strings.emplace_back(response);
  }
  return true;
}

bool List(Reader& in, Command& command) {
  if (!in.Space()) return false;
  // The selection options go to atoms. The reference is strings[0], and one pattern, or a
  // parenthesized list of them, follows from strings[1].
  if (in.Peek() == '(') {  // LIST-EXTENDED selection options
    auto options = AtomList(in);
    if (!options || !in.Space()) return false;
    command.atoms = std::move(*options);
  }
  auto reference = in.AString();
  if (!reference || !in.Space()) return false;
  command.strings.push_back(std::move(*reference));
  if (in.Take('(')) {
    do {
      auto pattern = in.ListMailbox();
      // The size is checked before each pattern is added, so up to kMaxListItems + 1 strings fit.
      if (!pattern || command.strings.size() > kMaxListItems) return false;
      command.strings.push_back(std::move(*pattern));
    } while (in.Space());
    if (!in.Take(')')) return false;
  } else {
    auto pattern = in.ListMailbox();
    if (!pattern) return false;
    command.strings.push_back(std::move(*pattern));
  }
  if (in.Space()) {
    // After the patterns, only "RETURN" followed by an atom list may come; it fills returnOptions.
    if (!in.TakeWord("RETURN") || !in.Space()) return false;
    auto options = AtomList(in);
    if (!options) return false;
    command.returnOptions = std::move(*options);
  }
  return true;
}

bool Lsub(Reader& in, Command& command) {
  for (int i = 0; i < 2; ++i) {
    if (!in.Space()) return false;
    auto text = i == 0 ? in.AString() : in.ListMailbox();
    if (!text) return false;
    command.strings.push_back(std::move(*text));
  }
  return true;
}

bool Status(Reader& in, Command& command) {
  // The mailbox is strings[0]; the item list must be in parentheses and hold at least one item.
  if (!AStrings<1>(in, command) || !in.Space()) return false;
  auto items = AtomList(in);
  if (!items || items->empty()) return false;
  command.atoms = std::move(*items);
  return true;
}

bool Append(Reader& in, Command& command) {
  // The order is fixed: mailbox, then optional flags, then an optional quoted date-time, then the
  // message. Each optional argument must be followed by a space.
  if (!AStrings<1>(in, command) || !in.Space()) return false;
  if (in.Peek() == '(') {
    if (!FlagList(in, command) || !in.Space()) return false;
  }
  if (in.Peek() == '"') {
    const auto text = in.String();
    const auto date = text ? ParseDateTime(*text) : std::nullopt;
    if (!date || !in.Space()) return false;
    command.dateTime = *date;
  }
  // The message must be a literal, not a quoted string, and it becomes strings[1]. When it is the
  // spooled part, that string is empty.
  auto message = in.Peek() == '{' ? in.String() : std::nullopt;
  if (!message) return false;
  command.strings.push_back(std::move(*message));
  return true;
}

// ENABLE needs at least one atom; each is stored in upper case.
bool Enable(Reader& in, Command& command) {
  if (!in.Space()) return false;
  do {
    auto atom = in.Atom();
    if (!atom || command.atoms.size() >= kMaxListItems) return false;
    command.atoms.push_back(Upper(*atom));
  } while (in.Space());
  return true;
}

// Takes NIL, "()" or a list of field and value pairs, up to 30 pairs. A NIL value is stored as an
// empty string.
bool Id(Reader& in, Command& command) {
  if (!in.Space()) return false;
  if (in.TakeWord("NIL")) return true;
  if (!in.Take('(')) return false;
  if (in.Take(')')) return true;
  do {
    auto field = in.String();
    bool nil = false;
    auto value = field && in.Space() ? in.NString(nil) : std::nullopt;
    if (!value || command.id.size() >= 30) return false;
    command.id.emplace_back(std::move(*field), std::move(*value));
  } while (in.Space());
  return in.Take(')');
}

bool Search(Reader& in, Command& command) {
  if (!in.Space()) return false;
  // The space after CHARSET is part of the word. An unknown charset puts BADCHARSET in atoms, and
  // the command still parses, with the rest skipped and no search keys.
  if (in.TakeWord("CHARSET ")) {
    const auto charset = in.AString();
    if (!charset || !in.Space()) return false;
    const std::string name = Upper(*charset);
    if (name != "UTF-8" && name != "US-ASCII") {
      command.atoms.push_back("BADCHARSET");
      in.SkipRest();
      return true;
    }
    command.searchUtf8 = name == "UTF-8";
  }
  // The keys at the top are joined by a root kAnd key, the same way a parenthesized group is.
  command.search.kind = SearchKey::Kind::kAnd;
  return SearchKeys(in, command.search.children, 0, false);
}

bool Fetch(Reader& in, Command& command) {
  if (!in.Space()) return false;
  auto set = Sequence(in);
  if (!set || !in.Space()) return false;
  command.sequence = std::move(*set);
  if (!FetchItems(in, command.fetch)) return false;
  // Anything after the fetch items fails the command.
  if (in.Space()) {  // fetch modifiers (CHANGEDSINCE) are not offered
    return false;
  }
  return true;
}

bool Store(Reader& in, Command& command) {
  if (!in.Space()) return false;
  auto set = Sequence(in);
  if (!set || !in.Space()) return false;
  command.sequence = std::move(*set);
  // With neither '+' nor '-', storeMode keeps the value Command gives it.
  if (in.Take('+')) {
    command.storeMode = Command::StoreMode::kAdd;
  } else if (in.Take('-')) {
    command.storeMode = Command::StoreMode::kRemove;
  }
  if (!in.TakeWord("FLAGS")) return false;
  command.silent = in.TakeWord(".SILENT");
  if (!in.Space()) return false;
  if (in.Peek() == '(') return FlagList(in, command);
  // Without parentheses, each flag comes after a space. Known flags become bits, any other
  // backslash word fails, and keywords beyond kMaxListItems are dropped.
  do {  // flags without parentheses
    const auto word = FlagWord(in);
    if (!word) return false;
    if (const uint32_t flag = FlagNamed(*word)) {
      command.flags |= flag;
    } else if ((*word)[0] == '\\') {
      return false;
    } else if (command.keywords.size() < kMaxListItems) {
      command.keywords.push_back(*word);
    }
  } while (in.Space());
  return true;
}

// COPY and MOVE: the set goes in sequence, and the target mailbox is strings[0].
bool SequenceAndMailbox(Reader& in, Command& command) {
  if (!in.Space()) return false;
  auto set = Sequence(in);
  if (!set) return false;
  command.sequence = std::move(*set);
  return AStrings<1>(in, command);
}

bool UidExpunge(Reader& in, Command& command) {
  if (!in.Space()) return false;
  auto set = Sequence(in);
  if (!set) return false;
  command.sequence = std::move(*set);
  return true;
}

struct Grammar {
  const char* name;
  ArgumentParser arguments;
  bool afterUid;  // may follow UID (with these arguments)
};

// ParseCommand looks up the upper-cased name here. Only SEARCH, FETCH, STORE, COPY and MOVE may
// follow UID; UID EXPUNGE is handled before this table.
constexpr Grammar kGrammar[] = {
    {"CAPABILITY", NoArguments, false},  {"NOOP", NoArguments, false},
    {"LOGOUT", NoArguments, false},      {"STARTTLS", NoArguments, false},
    {"LOGIN", AStrings<2>, false},       {"AUTHENTICATE", Authenticate, false},
    {"ID", Id, false},                   {"ENABLE", Enable, false},
    {"NAMESPACE", NoArguments, false},   {"IDLE", NoArguments, false},
    {"SELECT", MailboxWithParameters, false}, {"EXAMINE", MailboxWithParameters, false},
    {"CREATE", MailboxWithParameters, false}, {"DELETE", AStrings<1>, false},
    {"RENAME", AStrings<2>, false},      {"SUBSCRIBE", AStrings<1>, false},
    {"UNSUBSCRIBE", AStrings<1>, false}, {"LIST", List, false},
    {"LSUB", Lsub, false},               {"STATUS", Status, false},
    {"APPEND", Append, false},           {"CHECK", NoArguments, false},
    {"CLOSE", NoArguments, false},       {"UNSELECT", NoArguments, false},
    {"EXPUNGE", NoArguments, false},     {"SEARCH", Search, true},
    {"FETCH", Fetch, true},              {"STORE", Store, true},
    {"COPY", SequenceAndMailbox, true},  {"MOVE", SequenceAndMailbox, true},
};

// A tag may hold astring characters except '+'.
bool IsTagChar(char c) { return IsAStringChar(c) && c != '+'; }

}  // namespace

// 0 stands for '*', the largest number. A range may be written high to low, so it is first put in
// order. For example, "5:*" with largest 3 covers 3 to 5, so 3 is contained.
bool SequenceSet::Contains(uint32_t n, uint32_t largest) const {
  for (auto [first, last] : ranges) {
    const uint32_t a = first == 0 ? largest : first;
    const uint32_t b = last == 0 ? largest : last;
    if (n >= std::min(a, b) && n <= std::max(a, b)) return true;
  }
  return false;
}

// The match ignores case. 0 means the word is not a known flag, so every known flag must be a
// non-zero bit. $Forwarded is treated here like a system flag.
uint32_t FlagNamed(std::string_view word) {
  static const struct {
    const char* name;
    uint32_t flag;
  } kNames[] = {{"\\Seen", kSeen},       {"\\Answered", kAnswered}, {"\\Flagged", kFlagged},
                {"\\Deleted", kDeleted}, {"\\Draft", kDraft},       {"$Forwarded", kForwarded}};
  for (const auto& name : kNames) {
    if (Same(word, name.name)) return name.flag;
  }
  return 0;
}

// A tag is 1 to 64 tag characters, followed by a space or the end of the line. '*' can never be a
// tag character, so "*" can mark a missing or invalid tag.
std::string TagOf(std::string_view firstLine) {
  size_t length = 0;
  while (length < firstLine.size() && IsTagChar(firstLine[length])) ++length;
  if (length == 0 || length > 64 || (length < firstLine.size() && firstLine[length] != ' ')) return "*";
  return std::string(firstLine.substr(0, length));
}

ParseResult ParseCommand(const std::vector<std::string>& parts, size_t spooled) {
  ParseResult result;
  result.tag = parts.empty() ? "*" : TagOf(parts[0]);
  if (result.tag == "*") {
    result.error = "Missing or invalid tag";
    return result;
  }
  Reader in(parts, spooled);
  // TagOf has already checked the tag; this moves the cursor past it to the space before the name.
  in.Run(IsTagChar);
  const auto name = in.Space() ? in.Atom() : std::nullopt;
  if (!name) {
    result.error = "Missing command";
    return result;
  }
  Command command;
  command.tag = result.tag;
  command.name = Upper(*name);
  // After UID, the inner name is looked up instead. A missing inner name becomes "", which matches
  // no table entry, and EXPUNGE is parsed here because it needs a set after UID.
  if (command.name == "UID") {
    command.uid = true;
    const auto inner = in.Space() ? in.Atom() : std::nullopt;
    command.name = inner ? Upper(*inner) : std::string();
    if (command.name == "EXPUNGE") {
      if (!UidExpunge(in, command) || !in.AtEnd()) {
        result.error = "Invalid arguments for UID EXPUNGE";
        return result;
      }
      result.command = std::move(command);
      return result;
    }
  }
  for (const Grammar& grammar : kGrammar) {
    if (command.name != grammar.name || (command.uid && !grammar.afterUid)) continue;
    // Every argument parser must leave the reader AtEnd(); trailing text makes the command
    // invalid.
    if (!grammar.arguments(in, command) || !in.AtEnd()) {
      result.error = "Invalid arguments for " + command.name;
      return result;
    }
    result.command = std::move(command);
    return result;
  }
  result.error = "Unknown command";
  return result;
}

// Reads the last '{' up to the '}' that ends the line. A '+' before the '}' marks a literal that
// the client sends without waiting. For example, "{12+}" gives size 12 and synchronizing false. At
// most 19 digits are allowed.
std::optional<LiteralMarker> MarkerAtEnd(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  LiteralMarker marker;
  if (!inside.empty() && inside.back() == '+') {
    marker.synchronizing = false;
    inside.remove_suffix(1);
  }
  if (inside.empty() || inside.size() > 19 || !std::all_of(inside.begin(), inside.end(), IsDigit)) return std::nullopt;
  std::from_chars(inside.data(), inside.data() + inside.size(), marker.size);
  return marker;
}

// APPEND's message is the literal after the mailbox, its optional flag
// list and date: read the command so far with a stand-in for the literal
// just announced, and see whether it ends a complete APPEND.
LiteralRole RoleOfNextLiteral(const std::vector<std::string>& parts) {
  // Only a line that ends with a marker announces a literal; in every other case the answer is an
  // ordinary string.
  if (parts.empty()) return LiteralRole::kString;
  const auto marker = MarkerAtEnd(parts.back());
  if (!marker) return LiteralRole::kString;
  // Adds an empty literal part and an empty line after it, so that Literal() finds the line it
  // needs. The literal's index is passed as spooled, so its size is not compared with the marker.
  std::vector<std::string> probe = parts;
  probe.push_back(std::string());
  probe.push_back(std::string());
  Reader in(probe, probe.size() - 2);
  in.Run(IsTagChar);
  const auto name = in.Space() ? in.Atom() : std::nullopt;
  if (!name || Upper(*name) != "APPEND") return LiteralRole::kString;
  Command command;
  // If APPEND, with the new literal taken, parses to the end, then that literal was the message.
  // For example, "a APPEND box {310}" gives kMessage. In "a APPEND {3}", though, the literal is
  // the mailbox, and Append then fails on the missing space.
  return Append(in, command) && in.AtEnd() ? LiteralRole::kMessage : LiteralRole::kString;
}

CommandFramer::Step CommandFramer::Announce(const LiteralMarker& marker) {
  const bool message = RoleOfNextLiteral(parts_) == LiteralRole::kMessage;
  // A message is limited only by maxMessage. A string must fit maxString, and together with what
  // is already held it must fit maxCommand.
  const bool fits = message ? marker.size <= limits_.maxMessage
                            : marker.size <= limits_.maxString && held_ + marker.size <= limits_.maxCommand;
  // A synchronizing literal can be refused with kTooBig, because the client waits before sending
  // it. A non-synchronizing one is already on its way, so the command is aborted.
  if (!fits || held_ > limits_.maxCommand) return marker.synchronizing ? Step::kTooBig : Step::kAbort;
  // Opens an empty part for the literal's bytes and records that literalLeft_ bytes are still to
  // come. A message part is marked as spooled by its index.
  parts_.emplace_back();
  if (message) spooled_ = parts_.size() - 1;
  literalLeft_ = marker.size;
  return marker.synchronizing ? Step::kContinue : Step::kMore;
}

// The text must be only the date, with nothing after it; "1-Feb-1994 x" fails.
std::optional<int64_t> ParseDate(std::string_view text) {
  std::string_view rest;
  const auto days = ParseDayMonthYear(text, rest);
  if (!days || !rest.empty()) return std::nullopt;
  return days;
}

// Reads "17-Jul-1996 02:44:25 -0700". After the date, rest must be exactly 15 bytes: a space,
// hh:mm:ss, a space, a sign and four zone digits.
std::optional<int64_t> ParseDateTime(std::string_view text) {
  std::string_view rest;
  const auto days = ParseDayMonthYear(text, rest);
  int hour = 0, minute = 0, second = 0, zone = 0;
  if (!days || rest.size() != 15 || rest[0] != ' ' || rest[3] != ':' || rest[6] != ':' || rest[9] != ' ' ||
      (rest[10] != '+' && rest[10] != '-')) {
    return std::nullopt;
  }
  // A second of 60 is allowed. The four zone digits are read without their sign, so zone is never
  // negative.
  if (!ParseFixed(rest, 1, 2, hour) || !ParseFixed(rest, 4, 2, minute) || !ParseFixed(rest, 7, 2, second) ||
      !ParseFixed(rest, 11, 4, zone) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The zone is hhmm, so "0530" gives 5*60 + 30 = 330 minutes.
  const int zoneMinutes = (zone / 100) * 60 + zone % 100;
  const int64_t local = *days * 86400 + hour * 3600 + minute * 60 + second;
  // Moves local time to UTC by taking away the zone's offset. For "-0700", 420*60 seconds are
  // added to the local time.
  return local - (rest[10] == '+' ? 1 : -1) * zoneMinutes * 60;
}

// Writes the seconds as UTC in the date-time form, always with the zone +0000. For example, 0
// gives "01-Jan-1970 00:00:00 +0000".
std::string FormatDateTime(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm utc {};
  ::gmtime_r(&when, &utc);
  char text[40];
  // The day is zero-padded to two digits. The month's last two letters are lowered so that it is
  // written as "Jan".
  std::snprintf(text, sizeof text, "%02d-%c%c%c-%04d %02d:%02d:%02d +0000", utc.tm_mday, kMonths[utc.tm_mon][0],
                std::tolower(kMonths[utc.tm_mon][1]), std::tolower(kMonths[utc.tm_mon][2]), utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace imap
