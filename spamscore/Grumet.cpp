// GetSpamFlag: a single pass over the message bytes that scores each word
// against two fixed word lists. Nothing here may need a runtime library: no
// allocation, no exceptions, no standard library calls.
#include "spamscore/Grumet.h"

namespace {

constexpr int kMaxWordLength = 255;
// Entries shorter than this must equal the whole word; longer ones may occur
// anywhere inside it.
constexpr int kExactMatchBelow = 5;

// One slot of a word list: a length byte and up to 255 characters.
struct CountedString {
  uint8_t length;
  char text[kMaxWordLength];
};

consteval CountedString Counted(const char* text) {
  CountedString slot{};
  while (text[slot.length] != '\0') {
    slot.text[slot.length] = text[slot.length];
    ++slot.length;
  }
  return slot;
}

// Explicit vocabulary.
constexpr CountedString kListA[] = {
    Counted("anal"),  Counted("asshole"), Counted("dick"),  Counted("cock"),
    Counted("cocks"), Counted("cunt"),    Counted("fuck"),  Counted("penis"),
    Counted("pen1s"), Counted("vagina"),  Counted("vag1na"),
};

// Drug and finance vocabulary.
constexpr CountedString kListB[] = {
    Counted("anatrim"),   Counted("cialis"),       Counted("ejaculate"), Counted("erection"),
    Counted("levitra"),   Counted("pharmacy"),     Counted("phentermine"),
    Counted("prescription"), Counted("refinance"), Counted("semen"),     Counted("tadalafil"),
    Counted("threesome"), Counted("tramadol"),     Counted("valium"),    Counted("viagra"),
    Counted("xanax"),
};

struct Word {
  char text[kMaxWordLength];
  int length = 0;
};

bool EqualAt(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool MatchesByRule(const Word& word, const char* entry, int entryLength) {
  if (entryLength < kExactMatchBelow)
    return word.length == entryLength && EqualAt(word.text, entry, entryLength);
  for (int start = 0; start + entryLength <= word.length; ++start)
    if (EqualAt(word.text + start, entry, entryLength)) return true;
  return false;
}

// The entry itself, or else the entry with "s" appended unless it already
// ends in "s".
bool Matches(const Word& word, const CountedString& entry) {
  if (MatchesByRule(word, entry.text, entry.length)) return true;
  if (entry.length == 0 || entry.text[entry.length - 1] == 's' || entry.length >= kMaxWordLength)
    return false;
  char plural[kMaxWordLength + 1];
  for (int i = 0; i < entry.length; ++i) plural[i] = entry.text[i];
  plural[entry.length] = 's';
  return MatchesByRule(word, plural, entry.length + 1);
}

template <int N>
bool AnyEntryMatches(const Word& word, const CountedString (&list)[N]) {
  for (const CountedString& entry : list)
    if (Matches(word, entry)) return true;
  return false;
}

void LowerCase(Word& word) {
  for (int i = 0; i < word.length; ++i)
    if (word.text[i] >= 'A' && word.text[i] <= 'Z') word.text[i] = static_cast<char>(word.text[i] + ('a' - 'A'));
}

int WordScore(Word& word) {
  if (word.length == 0) return 0;
  LowerCase(word);
  return (AnyEntryMatches(word, kListA) ? 1 : 0) + (AnyEntryMatches(word, kListB) ? 1 : 0);
}

bool IsSeparator(uint8_t byte) { return byte == ' ' || byte == '.' || byte == ';'; }

}  // namespace

extern "C" double GetSpamFlag(const char* sender, const char* header, int32_t headerCapacity,
                              const uint8_t* message, int32_t messageLength,
                              const void* clientAddress, int32_t clientAddressLength,
                              const char* lastBytes) {
  float score = 0;
  if (message == nullptr) return score;
  Word word;
  for (int32_t i = 0; i < messageLength; ++i) {
    uint8_t byte = message[i];
    if (IsSeparator(byte)) {
      score += static_cast<float>(WordScore(word));
      word.length = 0;
    } else if (word.length < kMaxWordLength) {
      word.text[word.length++] = static_cast<char>(byte);
    }
  }
  return score;
}
