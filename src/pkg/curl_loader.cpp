// libcurl is loaded on first use instead of at exec: the executable defines
// the libcurl entry points the plugin calls and forwards each to the library
// opened with dlopen. libcurl's dependency tree (some 25 shared objects:
// TLS, Kerberos, LDAP, SSH, IDN, compression) then costs nothing until the
// first outbound request, and nothing at all in a process that makes none.
// When the library cannot be loaded, every call reports a failure through
// its ordinary error value (init functions return null).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// Outcome of the load attempt: either handle is set and error is empty, or handle is null and
// error tells why.
struct library {
  void* handle = nullptr;
  std::string error;
};

// The static is initialised once even when several threads make the first call. A failure is kept
// as well, so the load is not retried within the process. The handle is never closed, which keeps
// the resolved function pointers valid.
const library& lib() {
  static const library l = [] {
    library r;
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call. RTLD_LOCAL keeps
    // the library's symbols out of the global scope.
    r.handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!r.handle) {
      // dlerror clears its message when read, so it is called once and kept. It may return null,
      // which std::string must not be given.
      const char* why = dlerror();
      r.error = std::string("libcurl could not be loaded: ") + (why ? why : kLibrary);
    }
    return r;
  }();
  return l;
}

// Searches through the library's handle: a global lookup could find the executable's own function
// of the same name, which would then call itself. Null means that the library did not load or has
// no such symbol. dlsym knows no types, so F must match the real signature exactly.
template <typename F>
F entry(const char* name) {
  const library& l = lib();
  return l.handle ? reinterpret_cast<F>(dlsym(l.handle, name)) : nullptr;
}

// One resolved pointer per entry point, looked up once.
#define PLUMA_CURL_ENTRY(type, name) static const auto real = entry<type>(name)

// An empty error here means the library did load and only the symbol was missing. The text belongs
// to the static in lib(), so the pointer stays valid after the return.
const char* loadError() {
  const std::string& e = lib().error;
  return e.empty() ? "libcurl lacks this entry point" : e.c_str();
}

// The variadic setters take one argument whose type follows from the
// option's number range (see curl.h: long, object pointer, function pointer,
// curl_off_t, blob).
enum class argKind { longValue, pointer, offset };
// Ranges start at 10000 for object pointers, 20000 for functions, 30000 for curl_off_t and 40000
// for blobs. CURLOPT_URL, 10002, is therefore a pointer, and a number below 10000 a long. Blobs
// are passed as struct pointers, so they share the last return.
argKind kindOf(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return argKind::longValue;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return argKind::offset;
  return argKind::pointer;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  PLUMA_CURL_ENTRY(CURLcode (*)(long), "curl_global_init");
  return real ? real(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  PLUMA_CURL_ENTRY(void (*)(void*), "curl_free");
  // If the library did not load it allocated nothing, so there is nothing to release.
  if (real) real(p);
}

CURL* curl_easy_init(void) {
  PLUMA_CURL_ENTRY(CURL* (*)(), "curl_easy_init");
  return real ? real() : nullptr;
}

// A variadic call cannot be forwarded as it stands: the argument has to be read with its type and
// passed on again. Callers must therefore pass exactly the type the option wants; a plain int for
// a long option is undefined behaviour.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  PLUMA_CURL_ENTRY(CURLcode (*)(CURL*, CURLoption, ...), "curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  switch (kindOf(option)) {
    case argKind::longValue: rc = real(curl, option, va_arg(ap, long)); break;
    case argKind::offset: rc = real(curl, option, va_arg(ap, curl_off_t)); break;
    // Function pointers are read as void* too, which relies on both being passed alike, as on
    // POSIX platforms.
    default: rc = real(curl, option, va_arg(ap, void*)); break;
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  PLUMA_CURL_ENTRY(CURLcode (*)(CURL*), "curl_easy_perform");
  return real ? real(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  PLUMA_CURL_ENTRY(void (*)(CURL*), "curl_easy_cleanup");
  if (real) real(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  PLUMA_CURL_ENTRY(CURLcode (*)(CURL*, CURLINFO, ...), "curl_easy_getinfo");
  // The caller's variable is not written in this case, so it must check the code before using the
  // value.
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every query writes through a pointer
  va_end(ap);
  return real(curl, info, out);
}

void curl_easy_reset(CURL* curl) {
  PLUMA_CURL_ENTRY(void (*)(CURL*), "curl_easy_reset");
  if (real) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  PLUMA_CURL_ENTRY(const char* (*)(CURLcode), "curl_easy_strerror");
  // The fallback ignores code and tells why forwarding failed, so a logged CURLE_FAILED_INIT from
  // this layer comes with its cause.
  return real ? real(code) : loadError();
}

CURLM* curl_multi_init(void) {
  PLUMA_CURL_ENTRY(CURLM* (*)(), "curl_multi_init");
  return real ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, CURL*), "curl_multi_add_handle");
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, CURL*), "curl_multi_remove_handle");
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ret) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, struct curl_waitfd*, unsigned int, int, int*), "curl_multi_poll");
  // Without the library this returns at once instead of waiting up to timeoutMs, and leaves *ret
  // alone. A polling loop must stop on the error or it will spin.
  return real ? real(multi, extra, count, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*), "curl_multi_wakeup");
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, int*), "curl_multi_perform");
  // On the fallback *running keeps its old value, so a loop cannot rely on it reaching 0.
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*), "curl_multi_cleanup");
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, curl_socket_t, int, int*), "curl_multi_socket_action");
  return real ? real(multi, socket, events, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, curl_socket_t, void*), "curl_multi_assign");
  return real ? real(multi, socket, data) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  PLUMA_CURL_ENTRY(CURLMsg* (*)(CURLM*, int*), "curl_multi_info_read");
  if (real) return real(multi, queued);
  // Gives the caller a defined count along with the null that ends a loop over messages.
  if (queued) *queued = 0;
  return nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  PLUMA_CURL_ENTRY(const char* (*)(CURLMcode), "curl_multi_strerror");
  return real ? real(code) : loadError();
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  PLUMA_CURL_ENTRY(CURLMcode (*)(CURLM*, CURLMoption, ...), "curl_multi_setopt");
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc;
  // Multi options use the same number ranges as easy options, so kindOf serves both:
  // CURLMOPT_SOCKETFUNCTION, 20001, is read as a pointer.
  switch (kindOf(option)) {
    case argKind::longValue: rc = real(multi, option, va_arg(ap, long)); break;
    case argKind::offset: rc = real(multi, option, va_arg(ap, curl_off_t)); break;
    default: rc = real(multi, option, va_arg(ap, void*)); break;
  }
  va_end(ap);
  return rc;
}

CURLSH* curl_share_init(void) {
  PLUMA_CURL_ENTRY(CURLSH* (*)(), "curl_share_init");
  return real ? real() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  PLUMA_CURL_ENTRY(CURLSHcode (*)(CURLSH*, CURLSHoption, ...), "curl_share_setopt");
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // Share options are small consecutive numbers without type ranges, and kindOf would call each a
  // long. The type is chosen by option instead; an enum value passed through the ellipsis is read
  // as int.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = real(share, option, va_arg(ap, int));  // a curl_lock_data value
  else
    rc = real(share, option, va_arg(ap, void*));  // callbacks and user data
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  PLUMA_CURL_ENTRY(CURLSHcode (*)(CURLSH*), "curl_share_cleanup");
  return real ? real(share) : CURLSHE_INVALID;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  PLUMA_CURL_ENTRY(struct curl_slist* (*)(struct curl_slist*, const char*), "curl_slist_append");
  // Null means that nothing was appended and the caller still owns the old list, so its pointer
  // must not be overwritten before the result is checked.
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  PLUMA_CURL_ENTRY(void (*)(struct curl_slist*), "curl_slist_free_all");
  if (real) real(list);
}

CURLU* curl_url(void) {
  PLUMA_CURL_ENTRY(CURLU* (*)(), "curl_url");
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  PLUMA_CURL_ENTRY(void (*)(CURLU*), "curl_url_cleanup");
  if (real) real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  PLUMA_CURL_ENTRY(CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int), "curl_url_get");
  // The error code also stands for a failed load, and *part is not written then; curl_url_strerror
  // gives the actual reason.
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  PLUMA_CURL_ENTRY(CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int), "curl_url_set");
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  PLUMA_CURL_ENTRY(const char* (*)(CURLUcode), "curl_url_strerror");
  return real ? real(code) : loadError();
}

}  // extern "C"
