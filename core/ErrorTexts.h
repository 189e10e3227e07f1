// Texts for socket error codes and mailbox-store error numbers.
#pragma once

#include <string>

namespace core {

// "Connection refused.(10061)"; a code without text gives "(12345)".
std::string SocketErrorText(int code);
// "Mailbox locked" for 4; 100 carries the thread's last system error number;
// numbers without text give "".
std::string MailErrorText(int number);

}  // namespace core
