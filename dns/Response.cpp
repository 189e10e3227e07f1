/*
 * Works out what a parsed DNS response means for the question it answers. Judge settles truncation
 * and the response code first. FollowAnswers then looks for the asked records along the CNAME
 * chain in the answer section. Only when that yields neither records nor an alias does Judge read
 * the authority section: an SOA there supplies the negative TTL, and NS records with no SOA in a
 * non-authoritative reply go to JudgeReferral. Every function only reads the message and fills the
 * Verdict it is given or returns.
 */
#include "dns/Response.h"

#include <algorithm>

namespace dns {
namespace {

bool IsType(const Record& record, RecordType type) {
  // Only class IN records with an owner name count; each type test in this file goes through here.
  return record.klass == kClassIN && record.type == static_cast<uint16_t>(type) && !record.owner.empty();
}

// The first SOA in the authority section gives the TTL. Without one, the kNoNegativeTtl marker
// comes back, and Judge uses it to tell a referral from a negative answer.
uint32_t NegativeTtl(const Message& message) {
  for (const Record& record : message.authority)
    if (IsType(record, RecordType::kSOA)) return record.negativeTtl;
  return kNoNegativeTtl;
}

// The records of the type for name in the answer section, following
// CNAMEs from name on.
void FollowAnswers(const Message& message, std::string_view name, RecordType type, Verdict& v) {
  std::string current(name);
  // Starts at the largest value, so the first std::min takes whatever TTL it meets.
  uint32_t ttl = kNoNegativeTtl;
  // This makes kMaxAliasesInResponse + 1 lookups. With 8, records found at the eighth alias are
  // still returned. A ninth alias becomes current without being searched, and the verdict is
  // kAlias for it.
  for (int hop = 0; hop <= kMaxAliasesInResponse; ++hop) {
    for (const Record& record : message.answers)
      if (IsType(record, type) && SameName(record.owner, current)) v.records.push_back(record);
    if (!v.records.empty()) {
      // For example, an alias with TTL 300 and matching records with TTLs 600 and 120 give a TTL
      // of 120.
      for (const Record& record : v.records) ttl = std::min(ttl, record.ttl);
      v.kind = Verdict::Kind::kRecords;
      v.name = current;
      v.ttl = ttl;
      return;
    }
    // Only the first CNAME for the current name is followed.
    auto alias = std::find_if(message.answers.begin(), message.answers.end(), [&](const Record& record) {
      return IsType(record, RecordType::kCNAME) && !record.host.empty() && SameName(record.owner, current);
    });
    if (alias == message.answers.end()) break;
    ttl = std::min(ttl, alias->ttl);
    current = alias->host;
  }
  // When no alias was followed, v keeps its default kind, and Judge goes on to the authority
  // section.
  if (!SameName(current, name)) {
    v.kind = Verdict::Kind::kAlias;
    v.name = current;
    v.ttl = ttl;
  }
}

// A referral names servers for a zone that holds the name and lies below
// the zone of the server that gave it.
void JudgeReferral(const Message& message, std::string_view name, std::string_view zone, Verdict& v) {
  for (const Record& record : message.authority) {
    if (!IsType(record, RecordType::kNS) || record.host.empty()) continue;
    // The owner of the first usable NS record fixes the zone; NS records for other owners are
    // skipped.
    if (v.zone.empty()) v.zone = record.owner;
    if (SameName(record.owner, v.zone)) v.nameServers.push_back(record.host);
  }
  // For example, asking about a.example.com from zone com, NS records for example.com are nearer,
  // while NS records for com or for other.org are lame. From the starting server (empty zone), any
  // zone that holds the name will do.
  bool nearer = IsWithin(name, v.zone) && (zone.empty() || (IsWithin(v.zone, zone) && !SameName(v.zone, zone)));
  if (!nearer) {
    v.kind = Verdict::Kind::kLame;
    return;
  }
  v.kind = Verdict::Kind::kReferral;
  for (const Record& record : message.additional) {
    // An A record is kept as glue only when its address is nonzero and its owner is one of the
    // named servers, and each address is kept once.
    if (!IsType(record, RecordType::kA) || record.a == Address4{}) continue;
    bool forServer = std::any_of(v.nameServers.begin(), v.nameServers.end(),
                                 [&](const std::string& host) { return SameName(host, record.owner); });
    if (forServer && std::find(v.glue.begin(), v.glue.end(), record.a) == v.glue.end()) v.glue.push_back(record.a);
  }
}

}  // namespace

bool AnswersQuestion(const Message& message, uint16_t id, std::string_view name, RecordType type) {
  return message.IsResponse() && message.Opcode() == 0 && message.id == id && message.questionClass == kClassIN &&
         message.questionType == static_cast<uint16_t>(type) && !message.questionName.empty() &&
         SameName(message.questionName, name);
}

Verdict Judge(const Message& message, std::string_view name, RecordType type, std::string_view zone, bool overTcp) {
  Verdict v;
  v.rcode = message.Rcode();
  // Truncation is checked before the response code, so a truncated UDP reply is asked again over
  // TCP whatever its code.
  if (message.Truncated() && !overTcp) {
    v.kind = Verdict::Kind::kTruncated;
    return v;
  }
  switch (v.rcode) {
    case kRcodeNoError:
      break;
    case kRcodeNameError:
      v.kind = Verdict::Kind::kNoSuchDomain;
      v.ttl = NegativeTtl(message);
      return v;
    case kRcodeServerFailure:
      v.kind = Verdict::Kind::kServerFailure;
      return v;
    default:
      v.kind = Verdict::Kind::kRefused;
      return v;
  }
  FollowAnswers(message, name, type, v);
  // Records or an alias settle the verdict before the authority section is read.
  if (v.kind == Verdict::Kind::kRecords || v.kind == Verdict::Kind::kAlias) return v;
  v.ttl = NegativeTtl(message);
  bool nameServers = std::any_of(message.authority.begin(), message.authority.end(),
                                 [](const Record& record) { return IsType(record, RecordType::kNS); });
  // An SOA makes the answer negative, and NS records from an authoritative server are not a
  // referral; both cases end as kNoData.
  if (v.ttl == kNoNegativeTtl && nameServers && !message.Authoritative()) {
    JudgeReferral(message, name, zone, v);
    return v;
  }
  v.kind = Verdict::Kind::kNoData;
  return v;
}

}  // namespace dns
