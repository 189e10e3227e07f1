/*
 * Picks the wording of SMTP replies. Each reply kind has a constant table of phrases, exposed as a
 * PhraseTable span. PickPhrase draws an index from one process-wide Mersenne Twister, which
 * favours entry 0 and which SeedPhrases can reseed, then fills in the argument.
 */
#include "smtp/Phrases.h"

#include <random>

namespace smtp {
namespace {

constexpr const char* kGreeting[] = {
    "Greetings, %s.", "We're live.", "We're on the air.", "Copy.", "I read you, %s.",
    "You're Online, %s.", "Hi, %s, how may I help you?"};
constexpr const char* kSyntax[] = {
    "Syntax Error in %s command.", "Try again, please.",
    "I have no idea what that %s command should say.", "Are you sure what the SMTP protocol is?",
    "I don't understand that %s command, honey."};
constexpr const char* kSender[] = {"OK", "I read you, honey.", "Great!", "I follow.", "I copy."};
constexpr const char* kRecipient[] = {
    "OK mail to %s.", "I'll send this message to %s for you.",
    "I'll keep this message for %s for you.", "Glad to deliver mail to %s.",
    "Mail for %s accepted."};
constexpr const char* kNoRelay[] = {
    "Will not relay to %s.", "I'm not a relay for %s.", "I'm not in the mood to talk to %s.",
    "Sorry, hun, but I don't relay mail for %s."};
constexpr const char* kNoUser[] = {
    "Error no such User.", "Sorry, hun, but I don't know who %s is.", "I don't know %s.",
    "I don't recognize %s; is there a spelling mistake?",
    "There's no one on my list with the name %s."};
constexpr const char* kClosing[] = {
    "Closing transmission channel.", "Bye, now.", "Come back some day soon.", "Until next time.",
    "Au revoir.", "Have a nice day."};
constexpr const char* kUnrecognized[] = {
    "Command not recognized.", "I don't understand.", "Wanna run that by me again?",
    "Sorry, I don't understand you.", "I don't know how to reply to that."};

// Only the SMTP thread picks phrases; tests seed it.
std::mt19937& Generator() {
  // Seeded once from std::random_device on first use; a later SeedPhrases call replaces that
  // state, so a test gets the same sequence each run.
  static std::mt19937 generator(std::random_device{}());
  return generator;
}

// Extra draws that land on entry 0. With kSender's five entries, draws run from 0 to 13: entry 0
// gets 10 of the 14 and each other entry gets 1.
constexpr size_t kEntryZeroWeight = 10;

}  // namespace

const PhraseTable GreetingPhrases(kGreeting);
const PhraseTable SyntaxPhrases(kSyntax);
const PhraseTable SenderPhrases(kSender);
const PhraseTable RecipientPhrases(kRecipient);
const PhraseTable NoRelayPhrases(kNoRelay);
const PhraseTable NoUserPhrases(kNoUser);
const PhraseTable ClosingPhrases(kClosing);
const PhraseTable UnrecognizedCommandPhrases(kUnrecognized);

void SeedPhrases(uint32_t seed) { Generator().seed(seed); }

size_t PhraseIndexForDraw(PhraseTable table, uint32_t r) {
  return r < table.size() ? r : 0;
}

std::string PickPhrase(PhraseTable table, std::string_view argument) {
  size_t last = table.size() - 1;
  std::uniform_int_distribution<uint32_t> draw(0, static_cast<uint32_t>(last + kEntryZeroWeight - 1));
  std::string text = table[PhraseIndexForDraw(table, draw(Generator()))];
  size_t at = text.find("%s");
  // Only the first "%s" is replaced. Phrases without one, such as "Copy.", ignore the argument,
  // and a "%s" inside the argument itself stays as it is.
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

}  // namespace smtp
