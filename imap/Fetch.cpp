// FETCH: each message's response is made when the send queue has room for
// it; a body section up to kInline bytes goes out with its response, a
// longer one is read from the store a piece at a time as the queue drains
// (like POP3's RETR), so no message is ever held whole. Structure items
// read the message once through the MIME scanner (the header only, when
// that is all they need).
#include <algorithm>
#include <memory>

#include "core/SendQueue.h"
#include "imap/Session.h"
#include "mailbox/MailBoxFolders.h"

namespace imap {
namespace {

constexpr int64_t kInline = 64 * 1024;
constexpr int32_t kPiece = 64 * 1024;
// Small responses are put together into sends of about this size.
constexpr size_t kBatch = 32 * 1024;
constexpr const char* kOk = "OK";
constexpr const char* kNo = "NO";
constexpr const char* kSomeGone = "[EXPUNGEISSUED] Some messages no longer exist";
constexpr const char* kStreamFailedLog = "Disconnected: message could not be read: UID ";

using Kind = FetchItem::Kind;

bool SetsSeen(const FetchItem& item) {
  return (item.kind == Kind::kSection && !item.peek) || item.kind == Kind::kRfc822 || item.kind == Kind::kRfc822Text;
}

bool NeedsWholeStructure(const FetchItem& item) {
  return item.kind == Kind::kBody || item.kind == Kind::kBodyStructure ||
         (item.kind == Kind::kSection && !item.section.part.empty());
}

bool NeedsHeader(const FetchItem& item) {
  return item.kind == Kind::kEnvelope || item.kind == Kind::kRfc822Header || item.kind == Kind::kRfc822Text ||
         (item.kind == Kind::kSection && item.section.text != Section::Text::kNone);
}

std::string SectionName(const FetchItem& item) {
  switch (item.kind) {
    case Kind::kRfc822:
      return "RFC822";
    case Kind::kRfc822Header:
      return "RFC822.HEADER";
    case Kind::kRfc822Text:
      return "RFC822.TEXT";
    default:
      break;
  }
  std::string name = "BODY[";
  for (size_t i = 0; i < item.section.part.size(); ++i) name += (i ? "." : "") + std::to_string(item.section.part[i]);
  const char* texts[] = {"", "HEADER", "HEADER.FIELDS", "HEADER.FIELDS.NOT", "TEXT", "MIME"};
  const std::string text = texts[static_cast<int>(item.section.text)];
  if (!text.empty()) name += (item.section.part.empty() ? "" : ".") + text;
  if (!item.section.fields.empty()) {
    name += " (";
    for (size_t i = 0; i < item.section.fields.size(); ++i) name += (i ? " " : "") + item.section.fields[i];
    name += ")";
  }
  name += "]";
  if (item.partial) name += "<" + std::to_string(item.partial->first) + ">";
  return name;
}

// What a body item sends: a range of the message or a text.
std::optional<SectionSource> SourceOf(const FetchItem& item, const MimePart* root, int64_t size) {
  if (item.kind == Kind::kRfc822) return SectionSource{0, size, std::nullopt};
  if (item.kind == Kind::kRfc822Header) return SectionSource{0, root->bodyStart, std::nullopt};
  if (item.kind == Kind::kRfc822Text) return SectionSource{root->bodyStart, size, std::nullopt};
  if (!root) return SectionSource{0, size, std::nullopt};  // BODY[]: the whole message, no scan needed
  std::optional<SectionSource> source = ResolveSection(*root, item.section);
  // A scan of the header alone leaves the message's end open: it is its size.
  if (source && !source->text && source->end < 0) source->end = size;
  return source;
}

void ApplyPartial(const FetchItem& item, SectionSource& source) {
  if (!item.partial) return;
  const auto [offset, length] = *item.partial;
  if (source.text) {
    *source.text = offset >= source.text->size() ? std::string() : source.text->substr(offset, length);
    return;
  }
  source.start = std::min(source.end, source.start + static_cast<int64_t>(offset));
  source.end = std::min(source.end, source.start + static_cast<int64_t>(length));
}

// Makes one message's response into the job's pending pieces; false when
// the message cannot be read (it is left out).
bool BuildResponse(ImapConnection& c, FetchJob& job, size_t index) {
  FolderView& view = *c.view;
  const uint32_t uid = view.At(index).uid;
  const int64_t size = view.SizeOf(index);
  const bool whole = std::any_of(job.items.begin(), job.items.end(), NeedsWholeStructure);
  const bool header = whole || std::any_of(job.items.begin(), job.items.end(), NeedsHeader);
  std::unique_ptr<MimeScanner> scanner;
  if (header) {
    scanner = std::make_unique<MimeScanner>(!whole);
    if (!folders::Scan(c, uid, *scanner)) return false;
  }
  const MimePart* root = scanner ? &scanner->Root() : nullptr;
  bool flagsChanged = false;
  if (!view.ReadOnly() && !(view.At(index).flags & kSeen) && std::any_of(job.items.begin(), job.items.end(), SetsSeen)) {
    const uint32_t flags = view.At(index).flags | kSeen;
    if (SetMessageFlags(c.mailbox.Get(), uid, flags) == 0) {
      view.SetFlags(index, flags);
      flagsChanged = true;
    }
  }
  std::string text = "* " + std::to_string(view.Seq(index)) + " FETCH (";
  bool first = true;
  bool flagsSent = false;
  const auto next = [&]() {
    if (!first) text += " ";
    first = false;
  };
  for (const FetchItem& item : job.items) {
    next();
    switch (item.kind) {
      case Kind::kUid:
        text += "UID " + std::to_string(uid);
        break;
      case Kind::kFlags:
        text += "FLAGS " + view.FlagList(index);
        flagsSent = true;
        break;
      case Kind::kInternalDate: {
        int64_t seconds = 0;
        if (GetMessageTime(c.mailbox.Get(), uid, &seconds) != 0) return false;
        text += "INTERNALDATE \"" + FormatDateTime(seconds) + "\"";
        break;
      }
      case Kind::kRfc822Size:
        text += "RFC822.SIZE " + std::to_string(size);
        break;
      case Kind::kEnvelope:
        text += "ENVELOPE " + Envelope(*root);
        break;
      case Kind::kBody:
        text += "BODY " + BodyStructure(*root, false);
        break;
      case Kind::kBodyStructure:
        text += "BODYSTRUCTURE " + BodyStructure(*root, true);
        break;
      default: {
        text += SectionName(item);
        std::optional<SectionSource> source = SourceOf(item, root, size);
        if (!source) {
          text += " NIL";
          break;
        }
        ApplyPartial(item, *source);
        if (source->text) {
          text += " " + ImapString(*source->text);
          break;
        }
        const int64_t length = std::max<int64_t>(source->end - source->start, 0);
        text += " {" + std::to_string(length) + "}\r\n";
        if (length <= kInline) {
          const std::optional<std::string> bytes = folders::Read(c, uid, source->start, source->end);
          if (!bytes || static_cast<int64_t>(bytes->size()) != length) return false;
          text += *bytes;
          break;
        }
        job.pending.push_back({std::move(text), 0, 0, 0});
        job.pending.push_back({std::string(), uid, source->start, source->end});
        text.clear();
        break;
      }
    }
  }
  if (flagsChanged && !flagsSent) text += std::string(first ? "" : " ") + "FLAGS " + view.FlagList(index);
  job.pending.push_back({text + ")\r\n", 0, 0, 0});
  return true;
}

// Sends the next piece of a long body; false when the message could not be
// read (the literal's length is out, so only ending the connection tells
// the client).
bool StreamPiece(ImapConnection& c, FetchJob::Piece& piece) {
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(kPiece, piece.end - piece.start));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(want)]);
  const int32_t got = ReadFolderMessage(c.mailbox.Get(), piece.uid, piece.start, reinterpret_cast<char*>(buffer.get()), want);
  if (got <= 0) return false;
  core::QueueSendOwned(c.sendQueue, std::move(buffer), static_cast<size_t>(got));
  piece.start += got;
  return true;
}

}  // namespace

void CommandFetch(ImapConnection& c, const Command& command) {
  auto job = std::make_unique<FetchJob>();
  job->tag = command.tag;
  job->uid = command.uid;
  job->items = command.fetch;
  // A UID FETCH response always tells the UID.
  if (command.uid && std::none_of(job->items.begin(), job->items.end(), [](const FetchItem& i) { return i.kind == Kind::kUid; })) {
    FetchItem uid;
    uid.kind = Kind::kUid;
    job->items.insert(job->items.begin(), uid);
  }
  job->indexes = c.view->Select(command.sequence, command.uid);
  c.fetch = std::move(job);
  ContinueFetch(c);
}

void ContinueFetch(ImapConnection& c) {
  std::string batch;
  const auto sendBatch = [&]() {
    if (!batch.empty()) Send(c, batch);
    batch.clear();
  };
  while (c.fetch && !c.removed && FetchHasRoom(c) && batch.size() < kBatch * 4) {
    FetchJob& job = *c.fetch;
    if (job.pending.empty()) {
      if (job.next == job.indexes.size()) {
        sendBatch();
        UpdateView(c, job.uid);
        Tagged(c, job.tag, job.failed ? kNo : kOk, job.failed ? kSomeGone : (job.uid ? "UID FETCH completed" : "FETCH completed"));
        c.fetch.reset();
        return;
      }
      if (!BuildResponse(c, job, job.indexes[job.next++])) {
        job.failed = true;
        job.pending.clear();
      }
      continue;
    }
    FetchJob::Piece& piece = job.pending.front();
    if (piece.uid == 0) {
      batch += piece.text;
      job.pending.pop_front();
      if (batch.size() >= kBatch) sendBatch();
      continue;
    }
    sendBatch();
    if (!StreamPiece(c, piece)) {
      Log(c, kStreamFailedLog + std::to_string(piece.uid));
      Disconnect(c);
      return;
    }
    if (piece.start >= piece.end) job.pending.pop_front();
  }
  sendBatch();
}

}  // namespace imap
