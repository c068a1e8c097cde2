// Text as the Windows system calls take and give it: the host's texts are
// UTF-8, the system's wide ones UTF-16. Only the Windows build has it.
#pragma once

#include <string>

namespace semhost {

// Text for the wide-character system calls: UTF-8 to UTF-16 (bytes that are
// not UTF-8 are taken in the ANSI code page, as the narrow calls would), and
// back (what UTF-16 cannot hold becomes U+FFFD).
std::wstring widePath(const std::string& utf8);
std::string utf8Text(const wchar_t* wide, int length = -1);
// A system error number in words, in UTF-8, trimmed of its period and line end.
std::string systemErrorText(unsigned long code);

}  // namespace semhost
