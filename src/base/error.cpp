/*
 * Implements Error as a handle to a shared Impl, where a null impl_ is the nil error. Wrapping
 * builds a new Impl that lists its causes, while the With methods for source, marker and detail
 * copy the Impl and record the original as a marker. Is() follows both causes and markers, so
 * identity survives either way.
 */
#include "base/error.h"

#include <cstring>

namespace base {

struct Error::Impl {
  std::string message;
  // Causes are searched by Source() and Is(), but not by Detail().
  std::vector<Error> causes;
  bool joined = false;
  // Errors this one also counts as in Is(); they add nothing to the message.
  std::vector<Error> markers;
  std::string source;
  std::shared_ptr<const ErrorDetail> detail;
};

namespace {
// Accessors return references, so a nil error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string_view message) {
  // A nil cause still gives a real error, holding just the message.
  if (!cause) return New(std::string(message));
  std::string text(message);
  text += ": ";
  text += cause.Message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(text);
  if (cause) impl->causes.push_back(cause);
  return Error(std::move(impl));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto impl = std::make_shared<Impl>();
  impl->joined = true;
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests causes rather than the message, so a first error with empty text still gets its
    // separator.
    if (!impl->causes.empty()) impl->message += '\n';
    impl->message += e.Message();
    impl->causes.push_back(e);
  }
  // An empty list or one of nil errors joins to nil.
  if (impl->causes.empty()) return Error();
  return Error(std::move(impl));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }
const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }
bool Error::IsJoined() const { return impl_ && impl_->joined; }
const std::string& Error::OwnSource() const { return impl_ ? impl_->source : kEmpty; }

std::string Error::Source() const {
  if (!impl_) return {};
  if (!impl_->source.empty()) return impl_->source;
  // The error's own source wins; otherwise causes are searched depth first, in order.
  for (const auto& c : impl_->causes) {
    auto s = c.Source();
    if (!s.empty()) return s;
  }
  return {};
}

Error Error::WithSource(std::string source) const {
  if (!impl_) return *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->source = std::move(source);
  // Keep identity for Is(): the copy is marked as the original.
  impl->markers.push_back(*this);
  return Error(std::move(impl));
}

Error Error::WithMarker(const Error& marker) const {
  if (!impl_ || !marker) return *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->markers.push_back(marker);
  // The result matches both the marker and the original error.
  impl->markers.push_back(*this);
  return Error(std::move(impl));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  if (!impl_) return *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->detail = std::move(detail);
  impl->markers.push_back(*this);
  return Error(std::move(impl));
}

// The pointer is borrowed and lasts as long as some Error still holds the detail.
const ErrorDetail* Error::Detail() const {
  if (!impl_) return nullptr;
  if (impl_->detail) return impl_->detail.get();
  for (const auto& m : impl_->markers)
    if (auto* d = m.Detail()) return d;
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  // Identity, not text, decides: two separate New("x") errors do not match.
  if (err.impl_ == target.impl_) return true;
  for (const auto& m : err.impl_->markers)
    if (Is(m, target)) return true;
  for (const auto& c : err.impl_->causes)
    if (Is(c, target)) return true;
  return false;
}

const Error& ErrCanceled() {
  // A single shared instance, as Is() compares identity.
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

std::string ErrnoText(int err) {
  char buf[128];
  // This strerror_r returns the text, which need not be in buf, so the result is what gets copied.
  std::string s = strerror_r(err, buf, sizeof buf);
  // Lower-cased to read well after a prefix, as in "open: no such file or directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace base
