/*
 * Turns numeric error codes into short texts through two fixed tables, searched from start to end.
 * One table holds socket error codes and the other the mailbox store's error numbers. The socket
 * lookup always appends the code in brackets, while the mail lookup gives the bare text or an
 * empty string. One mail number skips the table and reports the platform's last system error
 * instead.
 */
#include "core/ErrorTexts.h"

#include <utility>

#include "platform/Net.h"

namespace core {
namespace {

constexpr std::pair<int, const char*> kSocketErrorTexts[] = {
    {10004, "Call interrupted."},
    {10013, "Access Denied"},
    {10014, "WSAEfault."},
    {10022, "Invalid Parameter."},
    {10036, "Blocking operation in progress."},
    {10038, "Not Sock"},
    {10045, "Operation Invalid."},
    {10047, "Protocol not supported."},
    {10048, "Address in use."},
    {10049, "Address not available."},
    {10050, "Network is Down."},
    {10052, "Connection was reset."},
    {10053, "Connection aborted."},
    {10054, "Connection reset by peer."},
    {10055, "No Buffers"},
    {10057, "Not connected."},
    {10058, "Shutdown."},
    {10060, "Operation Timed out."},
    {10061, "Connection refused."},
    {10064, "Host Down / not available."},
    {10065, "Host Unreachable."},
    {10091, "System not ready."},
    {10093, "Bad Initialization. Set Primary Socket"},
    {11001, "Host not found."},
    {11004, "No Data available."},
};

constexpr std::pair<int, const char*> kMailErrorTexts[] = {
    {1, "MailBox Does Not Exist"},
    {2, "Bad Pass"},
    {3, "Mailbox Full"},
    {4, "Mailbox locked"},
    {5, "No Such Message"},
};

constexpr int kUndefinedMailError = 100;

}  // namespace

std::string SocketErrorText(int code) {
  std::string text;
  // The loop does not stop at a match, but every code in the table is distinct, so at most one
  // entry's text is kept.
  for (const auto& [number, words] : kSocketErrorTexts)
    if (number == code) text = words;
  return text + "(" + std::to_string(code) + ")";
}

std::string MailErrorText(int number) {
  // This number is tested before the table, so its text is built at call time from whatever system
  // error the thread last recorded.
  if (number == kUndefinedMailError)
    return "Undefined Error (#" + std::to_string(platform::LastSystemError()) + ")";
  for (const auto& [n, words] : kMailErrorTexts)
    if (n == number) return words;
  return {};
}

}  // namespace core
