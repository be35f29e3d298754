/*
 * Draws random bytes from getrandom and writes them as hex, and compares secrets without stopping
 * at the first difference.
 */
#include "base/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/format.h"

namespace base {

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  for (size_t got = 0; got < b.size();) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom may return fewer bytes than asked, so the loop resumes at got. A zero return sets
    // no errno, hence EIO.
    if (n <= 0) return Errorf("no random bytes available: %s", ErrnoText(n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile makes the compiler perform each update, so the loop is not cut short.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace base
