// Reply phrases: each table's entry 0 is the plain wording and the most
// likely pick; an entry may hold one "%s" for the reply's argument.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace smtp {

using PhraseTable = std::span<const char* const>;

extern const PhraseTable GreetingPhrases;
extern const PhraseTable SyntaxPhrases;
extern const PhraseTable SenderPhrases;
extern const PhraseTable RecipientPhrases;
extern const PhraseTable NoRelayPhrases;
extern const PhraseTable NoUserPhrases;
extern const PhraseTable ClosingPhrases;
extern const PhraseTable UnrecognizedCommandPhrases;

// Draws r uniformly from 0 to last + 9: entry r when r <= last, else entry 0,
// so entry 0 comes with probability 10 / (last + 10). Then puts argument in
// place of "%s".
std::string PickPhrase(PhraseTable table, std::string_view argument);
// Entry index for a draw r (exposed for tests).
size_t PhraseIndexForDraw(PhraseTable table, uint32_t r);
// Seeds the generator (tests).
void SeedPhrases(uint32_t seed);

}  // namespace smtp
