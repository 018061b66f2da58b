// The one rule for URLs in log lines: the password of a URL's user
// information never reaches the log. A proxy, a service URL or an audio URL
// may carry "user:password@"; every log line that prints one, or an SDK
// error text that quotes one, prints it through MaskUrlUserInfo.
//
// Threads: a pure function; any thread.
#ifndef QEL_LOG_URLS_H
#define QEL_LOG_URLS_H

#include <string>

namespace TARNWICKSS {

// `text` with the user information of every URL in it masked:
// "http://user:secret@host" becomes "http://user:***@host", and a user
// information without ":" (a token) becomes "***@". A URL is "://" followed
// by its authority, which ends at "/", "?", "#", a quote, "<", ">", "\",
// white space or a control byte; its user information ends at the last "@"
// of the authority. Text that begins with an authority ("user:pw@proxy:3128",
// which libcurl takes as a proxy) is masked the same way.
std::string MaskUrlUserInfo(const std::string& text);

}  // namespace TARNWICKSS

#endif  // QEL_LOG_URLS_H
